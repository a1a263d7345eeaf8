#include "QNIDNA.h"

#include <unicode/unorm2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "QNText.h"
#include "QNUnicode.h"

namespace {

// Punycode parameters.
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;
constexpr char32_t kDelimiter = U'-';
constexpr std::uint32_t kMaxInt = std::numeric_limits<std::uint32_t>::max();

constexpr std::string_view kAcePrefix = "xn--";

std::uint32_t adapt(std::uint32_t delta, std::uint32_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

char encodeDigit(std::uint32_t digit) {
  return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26));
}

std::optional<std::uint32_t> decodeDigit(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<std::uint32_t>(c - U'0') + 26;
  if (c >= U'A' && c <= U'Z') return static_cast<std::uint32_t>(c - U'A');
  if (c >= U'a' && c <= U'z') return static_cast<std::uint32_t>(c - U'a');
  return std::nullopt;
}

bool isBasic(char32_t c) { return c < 0x80; }

// Counts over positions 0..size-1 that can be changed and summed in
// logarithmic time. The coder below uses it so that long labels cost
// O(n log n) instead of one pass over the label per distinct code point.
class PositionCounts {
 public:
  explicit PositionCounts(std::size_t size) : _tree(size + 1, 0) {}
  void add(std::size_t position, std::int32_t amount) {
    for (std::size_t i = position + 1; i < _tree.size(); i += i & (0 - i)) _tree[i] += amount;
  }
  // Sum over the positions below `end`.
  [[nodiscard]] std::uint32_t below(std::size_t end) const {
    std::int64_t sum = 0;
    for (std::size_t i = end; i > 0; i -= i & (0 - i)) sum += _tree[i];
    return static_cast<std::uint32_t>(sum);
  }
  // The position at which the running sum first reaches `rank` (1-based);
  // every count must be 0 or 1 and `rank` at most their total.
  [[nodiscard]] std::size_t find(std::uint32_t rank) const {
    std::size_t position = 0;
    std::size_t step = 1;
    while (step * 2 < _tree.size()) step *= 2;
    for (; step > 0; step /= 2) {
      const std::size_t next = position + step;
      if (next < _tree.size() && _tree[next] < static_cast<std::int64_t>(rank)) {
        position = next;
        rank -= static_cast<std::uint32_t>(_tree[next]);
      }
    }
    return position;  // the 0-based position
  }

 private:
  std::vector<std::int64_t> _tree;
};

void appendNumber(std::string& output, std::uint32_t q, std::uint32_t bias) {
  for (std::uint32_t k = kBase;; k += kBase) {
    std::uint32_t t = threshold(k, bias);
    if (q < t) break;
    output += encodeDigit(t + (q - t) % (kBase - t));
    q = (q - t) / (kBase - t);
  }
  output += encodeDigit(q);
}

// The encoding procedure with its usual main loop (next smallest code point m,
// delta advanced by (m - n) * (h + 1), then one step per code point of the
// label), except that the steps over code points below n are counted in bulk
// between two occurrences of m. Delta only grows between two outputs, so a
// bulk sum past 2^32 - 1 is exactly the overflow a step-by-step count finds.
std::optional<std::string> punycodeEncode(const std::u32string& input) {
  std::string output;
  for (char32_t c : input) {
    if (isBasic(c)) output += static_cast<char>(c);
  }
  // The label length is bounded only by memory; counts past 32 bits are the
  // same overflow as a delta past 32 bits.
  if (input.size() > kMaxInt) return std::nullopt;
  const auto basicCount = static_cast<std::uint32_t>(output.size());
  if (basicCount > 0) output += static_cast<char>(kDelimiter);

  // Every non-basic occurrence, in the order the main loop meets them: by code
  // point, then by position.
  std::vector<std::pair<char32_t, std::uint32_t>> pending;
  PositionCounts handledBefore(input.size());  // 1 where the code point is below n
  for (std::size_t j = 0; j < input.size(); ++j) {
    if (isBasic(input[j])) {
      handledBefore.add(j, 1);
    } else {
      pending.emplace_back(input[j], static_cast<std::uint32_t>(j));
    }
  }
  std::sort(pending.begin(), pending.end());

  std::uint32_t n = kInitialN;
  std::uint32_t delta = 0;
  std::uint32_t bias = kInitialBias;
  std::uint32_t handled = basicCount;
  const std::size_t length = input.size();
  for (std::size_t next = 0; next < pending.size();) {
    const auto m = static_cast<std::uint32_t>(pending[next].first);
    if (m - n > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    const std::size_t first = next;
    std::size_t from = 0;  // positions from here on are not yet counted in this pass
    for (; next < pending.size() && pending[next].first == m; ++next) {
      const std::uint32_t position = pending[next].second;
      const std::uint32_t lower = handledBefore.below(position) - handledBefore.below(from);
      if (lower > kMaxInt - delta) return std::nullopt;
      delta += lower;
      appendNumber(output, delta, bias);
      bias = adapt(delta, handled + 1, handled == basicCount);
      delta = 0;
      ++handled;
      from = position + 1;
    }
    const std::uint32_t lower = handledBefore.below(length) - handledBefore.below(from);
    if (lower > kMaxInt - delta) return std::nullopt;
    delta += lower;
    for (std::size_t k = first; k < next; ++k) handledBefore.add(pending[k].second, 1);
    if (delta == kMaxInt) return std::nullopt;
    ++delta;
    ++n;
  }
  return output;
}

// The decoding procedure. Each decoded code point is inserted at an index of
// the output as it stands then; rather than moving the rest of the output on
// every insertion, the indexes are recorded and the final order is built at
// the end: walking the insertions backwards, each one takes the free place of
// its rank among the places that later insertions have left free.
std::optional<std::u32string> punycodeDecode(std::string_view input) {
  // Everything before the last delimiter is the basic part; a delimiter in the
  // first place leaves it empty and is then read (and refused) as a digit.
  std::size_t basicEnd = 0;
  std::size_t last = input.rfind(static_cast<char>(kDelimiter));
  if (last != std::string_view::npos) basicEnd = last;
  if (input.size() > kMaxInt) return std::nullopt;

  std::vector<std::pair<std::uint32_t, char32_t>> insertions;  // index, code point
  for (std::size_t j = 0; j < basicEnd; ++j) {
    auto c = static_cast<unsigned char>(input[j]);
    if (!isBasic(c)) return std::nullopt;
    insertions.emplace_back(static_cast<std::uint32_t>(j), static_cast<char32_t>(c));
  }

  std::uint32_t n = kInitialN;
  std::uint32_t i = 0;
  std::uint32_t bias = kInitialBias;
  for (std::size_t in = basicEnd > 0 ? basicEnd + 1 : 0; in < input.size();) {
    const std::uint32_t oldI = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return std::nullopt;
      std::optional<std::uint32_t> digit = decodeDigit(static_cast<unsigned char>(input[in++]));
      if (!digit) return std::nullopt;
      if (*digit > (kMaxInt - i) / w) return std::nullopt;
      i += *digit * w;
      std::uint32_t t = threshold(k, bias);
      if (*digit < t) break;
      if (w > kMaxInt / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto outLength = static_cast<std::uint32_t>(insertions.size()) + 1;
    bias = adapt(i - oldI, outLength, oldI == 0);
    if (i / outLength > kMaxInt - n) return std::nullopt;
    n += i / outLength;
    i %= outLength;
    insertions.emplace_back(i, static_cast<char32_t>(n));
    ++i;
  }

  // Short labels, which is nearly all of them, are quicker to build by moving.
  constexpr std::size_t kDirectInsertionLimit = 256;
  if (insertions.size() <= kDirectInsertionLimit) {
    std::u32string output;
    output.reserve(insertions.size());
    for (const auto& [index, codePoint] : insertions)
      output.insert(output.begin() + index, codePoint);
    return output;
  }
  std::u32string output(insertions.size(), U'\0');
  PositionCounts freePlaces(insertions.size());
  for (std::size_t place = 0; place < insertions.size(); ++place) freePlaces.add(place, 1);
  for (std::size_t k = insertions.size(); k-- > 0;) {
    const std::size_t place = freePlaces.find(insertions[k].first + 1);
    output[place] = insertions[k].second;
    freePlaces.add(place, -1);
  }
  return output;
}

bool isSeparator(char32_t c) { return c == U'.' || c == U'@'; }

// Splits `text` into labels and runs of separators, dropping white space at the
// start and after each run, and hands every label to `label` and every run to
// `separators`.
template <typename OnLabel, typename OnSeparators>
void walkLabels(const std::u32string& text, OnLabel label, OnSeparators separators) {
  std::size_t pos = 0;
  auto skipWhiteSpace = [&] {
    while (pos < text.size() && QNText::isWhiteSpaceOrNewline(text[pos])) ++pos;
  };
  skipWhiteSpace();
  for (;;) {
    std::size_t start = pos;
    while (pos < text.size() && !isSeparator(text[pos])) ++pos;
    label(text.substr(start, pos - start));
    if (pos >= text.size()) return;
    start = pos;
    while (pos < text.size() && isSeparator(text[pos])) ++pos;
    separators(text.substr(start, pos - start));
    skipWhiteSpace();
    if (pos >= text.size()) return;
  }
}

std::string asciiOf(const std::u32string& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) out += static_cast<char>(c);
  return out;
}

std::optional<std::u16string> normalizeNfkc(const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
  if (U_FAILURE(status)) return std::nullopt;
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    return std::nullopt;
  }
  const auto length = static_cast<int32_t>(text.size());
  // Compatibility forms expand by a small factor; ask ICU for the exact size
  // when the first guess is too small.
  std::u16string out(static_cast<std::size_t>(length) * 2 + 16, u'\0');
  int32_t needed = unorm2_normalize(nfkc, text.data(), length, out.data(),
                                    static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(needed), u'\0');
    needed = unorm2_normalize(nfkc, text.data(), length, out.data(),
                              static_cast<int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

}  // namespace

std::optional<std::string> QNIDNA::punycodeEncoded(std::string_view label) {
  std::optional<std::u32string> codePoints = QNUnicode::toUtf32(label);
  if (!codePoints) return std::nullopt;
  return punycodeEncode(*codePoints);
}

std::optional<std::string> QNIDNA::punycodeDecoded(std::string_view text) {
  std::optional<std::u32string> codePoints = punycodeDecode(text);
  if (!codePoints) return std::nullopt;
  return QNUnicode::fromUtf32(*codePoints);
}

std::optional<std::string> QNIDNA::encodedName(std::string_view text) {
  std::optional<std::u16string> utf16 = QNUnicode::toUtf16(text);
  if (!utf16) return std::nullopt;
  std::optional<std::u16string> normalized = normalizeNfkc(*utf16);
  if (!normalized) return std::nullopt;
  std::optional<std::string> normalizedUtf8 = QNUnicode::toUtf8(*normalized);
  std::optional<std::u32string> codePoints =
      normalizedUtf8 ? QNUnicode::toUtf32(*normalizedUtf8) : std::nullopt;
  if (!codePoints) return std::nullopt;

  std::string result;
  walkLabels(
      *codePoints,
      [&result](const std::u32string& label) {
        bool ascii = true;
        for (char32_t c : label) ascii = ascii && c >= 0x01 && c <= 0x7F;
        if (ascii) {
          result += asciiOf(label);
          return;
        }
        if (std::optional<std::string> encoded = punycodeEncode(label)) {
          result += kAcePrefix;
          result += *encoded;
        } else {
          // No encoded form exists; keeping the label means the name can
          // only fail to resolve, never turn into a different name.
          result += QNUnicode::fromUtf32(label).value_or(std::string());
        }
      },
      [&result](const std::u32string& separators) { result += asciiOf(separators); });
  return result;
}

std::optional<std::string> QNIDNA::decodedName(std::string_view text) {
  std::optional<std::u32string> codePoints = QNUnicode::toUtf32(text);
  if (!codePoints) return std::nullopt;

  std::string result;
  walkLabels(
      *codePoints,
      [&result](const std::u32string& label) {
        bool encoded = label.size() >= kAcePrefix.size();
        for (std::size_t i = 0; encoded && i < kAcePrefix.size(); ++i) {
          char32_t c = label[i];
          if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
          encoded = c == static_cast<char32_t>(kAcePrefix[i]);
        }
        std::string utf8 = QNUnicode::fromUtf32(label).value_or(std::string());
        if (!encoded) {
          result += utf8;
          return;
        }
        if (std::optional<std::string> decoded =
                punycodeDecoded(std::string_view(utf8).substr(kAcePrefix.size()))) {
          result += *decoded;
        }
      },
      [&result](const std::u32string& separators) { result += asciiOf(separators); });
  return result;
}
