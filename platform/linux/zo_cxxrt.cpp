// The C++ runtime pieces the module's C++ needs in a kernel, all of them here.
//
// Module code is built without exceptions, RTTI, thread-safe statics or static
// destructors (-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
// and uses no new/delete, so the compiler asks for nothing of libsupc++ but the
// pure-virtual trap, which a class with an abstract member would need. A call to it is
// a bug: it is reported, and the thread ends at the trap.
#include <linux/printk.h>

extern "C" void __cxa_pure_virtual(void)
{
	printk(KERN_EMERG "zodemux: pure virtual function called\n");
	__builtin_trap();
}
