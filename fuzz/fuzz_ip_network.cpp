// Network text: whatever address/mask or address/prefix text parses prints
// back (addressAndMask, shortAddressAndMask) to text that parses to the same
// network; the address part is the address's own canonical text; masks and
// prefixes agree through the mask table. The two-text form the interface
// reader uses (address word, hexadecimal mask word) is run on the same input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QNFuzzCheck.h"
#include "QNIPAddress.h"
#include "QNIPNetwork.h"

namespace {

QNIPNetwork parse(std::string_view text) { return *QNIPNetwork::networkWithAddressAndMask(text); }

void checkPrintsBack(const QNIPNetwork& network) {
  const auto printed = network.addressAndMask();
  QN_FUZZ_CHECK(printed.has_value(), "a valid network prints");
  QN_FUZZ_CHECK(network.description() == printed, "description is addressAndMask");
  const auto address = network.address();
  QN_FUZZ_CHECK(address && QNIPAddress(*address).address() == address,
                "the address part is canonical");
  if (network.prefix() < 0) return;  // a mask off the table prints as it is, checked below
  const QNIPNetwork again = parse(*printed);
  QN_FUZZ_CHECK(again.isValid(), "addressAndMask parses again");
  QN_FUZZ_CHECK(again.address() == address && again.prefix() == network.prefix() &&
                    again.mask() == network.mask(),
                "addressAndMask parses to the same network");
  const auto shortText = network.shortAddressAndMask();
  const QNIPNetwork fromShort = parse(*shortText);
  QN_FUZZ_CHECK(fromShort.address() == address && fromShort.prefix() == network.prefix(),
                "shortAddressAndMask parses to the same network");
  if (network.ipVersion() == 4) {
    QN_FUZZ_CHECK(network.mask() == QNIPNetwork::ipv4CIDRToMask(network.prefix()),
                  "mask and prefix agree");
    QN_FUZZ_CHECK(QNIPNetwork::ipv4MaskToCIDR(*network.mask()) == network.prefix(),
                  "the table maps the mask back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const QNIPNetwork network = parse(text);
  if (network.isValid()) {
    checkPrintsBack(network);
  } else {
    QN_FUZZ_CHECK(network.prefix() == -1 && !network.addressAndMask() && !network.mask(),
                  "an invalid network prints nothing");
  }

  // As the interface reader builds them: the input split at its first blank
  // into an address word and a mask word, or an address and a prefix.
  const std::size_t blank = text.find(' ');
  if (blank == std::string::npos) return 0;
  const std::string_view word(text.data(), blank);
  const std::string_view rest(text.data() + blank + 1, text.size() - blank - 1);
  const QNIPNetwork withMask(word, rest);
  if (withMask.isValid()) {
    QN_FUZZ_CHECK(withMask.ipVersion() == 4, "a network with a mask is IPv4");
    QN_FUZZ_CHECK(withMask.address() == QNIPAddress(word).address(),
                  "the address keeps its canonical text");
    QN_FUZZ_CHECK(withMask.mask() == QNIPAddress(rest).address(),
                  "the mask is the mask word's address");
    checkPrintsBack(withMask);
  }
  std::int64_t prefix = 0;
  for (unsigned char c : rest.substr(0, 4)) prefix = prefix * 31 + c;
  prefix %= 200;
  const QNIPNetwork withPrefix(word, prefix);
  if (withPrefix.isValid()) {
    QN_FUZZ_CHECK(withPrefix.prefix() == prefix, "the prefix is kept");
    QN_FUZZ_CHECK(prefix <= (withPrefix.ipVersion() == 4 ? 32 : 128), "the prefix is in range");
    checkPrintsBack(withPrefix);
  }
  return 0;
}
