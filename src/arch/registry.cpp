// The architecture records built into the engine.
#include "vocrit.h"
