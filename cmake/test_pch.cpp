// The program the test programs' shared precompiled header is built for; it does nothing.
int main() { return 0; }
