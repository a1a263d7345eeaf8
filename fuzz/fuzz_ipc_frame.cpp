// The IPC frame reader and envelope decoding, fed through a socket pair.
// First byte 0: the rest is one payload, framed here; whatever getMessage
// returns must be exactly that payload's JSON object. Otherwise the rest is a
// raw stream of frames read until the reader gives up: no crash, no hang, no
// allocation of an announced length (a 4 GiB length must not be honoured).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "QNFuzzCheck.h"
#include "QNFuzzSocketPair.h"
#include "QNLumetraIPC.h"

namespace {

std::size_t valuesOf(const nlohmann::json& value) {
  std::size_t values = 1;
  if (value.is_structured()) {
    for (const auto& element : value) values += valuesOf(element);
  }
  return values;
}

int depthOf(const nlohmann::json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& element : value) deepest = std::max(deepest, depthOf(element));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  QNFuzzSocketPair pair;
  const std::uint8_t mode = data[0];
  ++data;
  --size;

  if (mode == 0) {
    const auto length = static_cast<std::uint32_t>(size);
    std::string frame(5, '\0');
    std::memcpy(&frame[1], &length, 4);
    frame.append(reinterpret_cast<const char*>(data), size);
    pair.feedAndFinish(frame.data(), frame.size());

    const auto message = QNLumetraIPC::getMessage(pair.reader());
    const auto expected = nlohmann::json::parse(data, data + size, nullptr, false);
    if (message) {
      QN_FUZZ_CHECK(message->is_object(), "a decoded envelope is an object");
      QN_FUZZ_CHECK(!expected.is_discarded() && *message == expected,
                    "the envelope is the payload's JSON");
    } else if (size > 0 && !expected.is_discarded() && expected.is_object()) {
      QN_FUZZ_CHECK(
          depthOf(expected) > 64 || valuesOf(expected) > QNLumetraIPCFrame::kMaxTreeValues,
          "a JSON object payload of modest depth and size is decoded");
    }
    QN_FUZZ_CHECK(!QNLumetraIPC::getMessage(pair.reader()), "nothing follows the one frame");
    return 0;
  }

  pair.feedAndFinish(data, size);
  // Every frame needs at least six bytes, so the reader must give up within
  // that many calls.
  for (std::size_t calls = 0;; ++calls) {
    QN_FUZZ_CHECK(calls <= size / 6 + 1, "the reader ends at the end of the stream");
    const auto message = QNLumetraIPC::getMessage(pair.reader());
    if (!message) break;
    QN_FUZZ_CHECK(message->is_object(), "a decoded envelope is an object");
  }
  return 0;
}
