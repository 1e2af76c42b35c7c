/*
 * Joins the fields with spaces, so 1 and 23 never read as 12 and 3.
 */
#include "update/firmware_images.h"

namespace tolv {

std::string ImageBinding(int id, std::size_t size, const Sha256Digest& sha256) {
    return std::to_string(id) + " " + std::to_string(size) + " " + HexText(sha256);
}

}  // namespace tolv
