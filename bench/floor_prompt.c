// The floor of periphtest's start: its bytes up to the first prompt (captured
// at build time) in one write.
#include "floor_help.c"
