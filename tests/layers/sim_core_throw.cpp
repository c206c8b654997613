// Compiled as a unit of the engine core: it must not build, as the core has no exceptions.
void sim_core_probe_throw()
{
	throw 1;
}
