// hexFormatToDecimal against its reference: the interface reader passes every
// mask word of the listing through it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "QNFuzzAddressModel.h"
#include "QNFuzzCheck.h"
#include "QNIPAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  QN_FUZZ_CHECK(QNIPAddress::hexFormatToDecimal(text) == QNFuzzModel::hexFormatToDecimal(text),
                "hexFormatToDecimal equals the reference");
  return 0;
}
