// One 6-byte hardware (link-level) address, printed as six lower-case
// two-digit hexadecimal bytes joined by ":" (02:1a:2b:3c:4d:5e).
//
// A new object holds six zero bytes. There is no value equality: callers
// compare address() texts. The interface look-ups treat an all-zero address as
// no address, which passes over the loopback interface and tunnels.
//
// Not locked; an object nobody changes may be read from several threads. The
// look-ups themselves keep no shared state and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QNEtherAddress {
 public:
  QNEtherAddress() = default;
  // setAddress(address).
  explicit QNEtherAddress(std::string_view address);

  [[nodiscard]] static std::shared_ptr<QNEtherAddress> etherAddressWithAddress(
      std::string_view address);
  // The hardware address of the interface called `name`, read from the kernel;
  // nothing when the name is absent, no interface bears it, the query fails,
  // or the address is all zero.
  [[nodiscard]] static std::shared_ptr<QNEtherAddress> etherAddressForInterface(
      std::optional<std::string_view> name);
  // The address of the first interface, in the order the system lists its
  // link-level entries, for which etherAddressForInterface gives one; nothing
  // when none does.
  [[nodiscard]] static std::shared_ptr<QNEtherAddress> etherAddressWithFirstInterface();

  // Six hexadecimal byte values of one or two digits (either case) separated
  // by ":". A text that does not have that form stores six zero bytes, so the
  // object then reads as no address.
  void setAddress(std::string_view address);
  // "%02x:%02x:%02x:%02x:%02x:%02x" of the six bytes: always 17 characters.
  [[nodiscard]] std::string address() const;
  [[nodiscard]] const std::array<uint8_t, 6>& bytes() const { return _addr; }

 private:
  std::array<uint8_t, 6> _addr{};
};
