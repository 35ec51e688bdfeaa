/* The shared library is assembled from the internal area libraries; this unit only
   gives the target a source of its own. */
#include "vocrit.h"
