/*
 * Copies a memory BIO's bytes into a string, empty when it holds none.
 */
#include "internal/utils/ossl.hpp"

namespace utils {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace utils
