// stb_image compiled into the module, so that files decode to the same
// samples as in the tool.
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
