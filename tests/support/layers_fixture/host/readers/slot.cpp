// A card reader that reaches across into the codecs, which readers do not
// stand on: the check must refuse it.
#include "codec/sha256.h"
#include "os/files.h"
