// The interface reader's line rules on outside text. getIfconfigData runs the
// interface helper next to its own executable; in the fuzz tree that is a
// stand-in that prints the file named by QN_FUZZ_IFCONFIG_OUTPUT, so each
// input becomes the helper's whole output. The map must equal what the rule
// table gives for the lines, split with the same tokenizer.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "KelvaneVPNService.h"
#include "QNEtherAddress.h"
#include "QNFuzzCheck.h"
#include "QNIPAddress.h"
#include "QNIPNetwork.h"
#include "QNUnicode.h"
#include "QNVPNConfiguration.h"

namespace {

std::string& outputFile() {
  static std::string path = [] {
    char name[] = "/tmp/qn-fuzz-ifconfig-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the fuzz target runs on one thread
    ::setenv("QN_FUZZ_IFCONFIG_OUTPUT", name, 1);
    std::atexit([] { ::unlink(outputFile().c_str()); });
    return std::string(name);
  }();
  return path;
}

// Lines at every line-break character, as the reader splits them.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  const auto units = QNUnicode::toUtf16(text);
  if (!units) return lines;
  std::u16string line;
  for (char16_t u : *units) {
    if ((u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029) {
      lines.push_back(*QNUnicode::toUtf8(line));
      line.clear();
    } else {
      line += u;
    }
  }
  lines.push_back(*QNUnicode::toUtf8(line));
  return lines;
}

// Decimal with an optional sign, digits up to the first other character.
// Nothing when the digits would not fit comfortably (overflow is not defined).
std::optional<int64_t> readInteger(const std::string& word) {
  std::size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  int64_t value = 0;
  int digits = 0;
  for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i) {
    if (++digits > 17) return std::nullopt;
    value = value * 10 + (word[i] - '0');
  }
  return negative ? -value : value;
}

bool sameNetwork(const std::shared_ptr<QNIPNetwork>& got, const QNIPNetwork& want) {
  return got && got->address() == want.address() && got->prefix() == want.prefix() &&
         got->mask() == want.mask();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  {
    std::FILE* file = std::fopen(outputFile().c_str(), "wb");
    if (!file) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
  }
  static KelvaneVPNService service;
  const auto map = service.getIfconfigData("lo0");

  const QNVPNConfiguration tokenizer;
  std::size_t inet = 0;
  std::size_t inet6 = 0;
  std::optional<std::string> ether;
  std::optional<int64_t> mtu;
  bool mtuDefined = true;
  for (const auto& line : splitLines(output)) {
    const auto words = tokenizer.parseLine(line).value_or(std::vector<std::string>{});
    const std::size_t n = words.size();
    if (n == 6 && words[0] == "inet") {
      QN_FUZZ_CHECK(inet < map.inet.size(), "every six-word inet line is recorded");
      const auto& entry = map.inet[inet++];
      if (words[2] == "-->") {
        QN_FUZZ_CHECK(sameNetwork(entry.network, QNIPNetwork(words[1], words[5])),
                      "point-to-point network");
        QN_FUZZ_CHECK(entry.peer && entry.peer->address() == QNIPAddress(words[3]).address(),
                      "the peer");
      } else {
        QN_FUZZ_CHECK(sameNetwork(entry.network, QNIPNetwork(words[1], words[3])),
                      "network with its mask");
        QN_FUZZ_CHECK(!entry.peer, "no peer without -->");
      }
    } else if (n >= 4 && words[0] == "inet6") {
      QN_FUZZ_CHECK(inet6 < map.inet6.size(), "every inet6 line of four words or more is recorded");
      const auto& entry = map.inet6[inet6++];
      const std::string address = words[1].substr(0, words[1].find('%'));
      if (const auto prefix = readInteger(words[3])) {
        QN_FUZZ_CHECK(sameNetwork(entry.network, QNIPNetwork(address, *prefix)),
                      "inet6 network and prefix");
      }
      QN_FUZZ_CHECK(!entry.peer, "inet6 entries carry the empty marker");
    } else if (n == 2 && words[0] == "ether") {
      ether = QNEtherAddress(words[1]).address();
    } else if (n == 4 && words[2] == "mtu") {
      mtu = readInteger(words[3]);
      mtuDefined = mtu.has_value();
    }
  }
  QN_FUZZ_CHECK(map.inet.size() == inet && map.inet6.size() == inet6, "no other line is recorded");
  if (ether) {
    QN_FUZZ_CHECK(map.ether && map.ether->address() == ether,
                  "the last ether line sets the hardware address");
  }
  if (mtuDefined)
    QN_FUZZ_CHECK(map.mtu == mtu, "the last mtu line sets the mtu, and only such a line");
  return 0;
}
