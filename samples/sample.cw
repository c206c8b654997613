# packet index, parity, control word (samples/README.md)
0    even 11223366445566ff
0    odd  010203060405060f
1100 even a1b2c316d4e5f6af
