// Linked with one layer of the program taken whole (see CMakeLists.txt): the link fails
// when that layer calls into a layer above it.
int main() { return 0; }
