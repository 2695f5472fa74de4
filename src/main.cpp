// Placeholder: the main program replaces this.
#ifndef VRELT_NO_ENTRY
int main() { return 0; }
#endif
