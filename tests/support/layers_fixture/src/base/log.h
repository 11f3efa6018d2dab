// Stands where it may: the layer check accepts this one.
#include "util/text.h"
