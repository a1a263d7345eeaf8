// The abstract base of the sockets. Its four operations, when a subclass does
// not override them, throw QNInternalInconsistencyException with the message
// "The class <name> is abstract and must be subclassed.", naming the object's
// own class. These are the only exceptions the socket classes throw.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class QNInternalInconsistencyException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class QNSocket {
 public:
  QNSocket() = default;
  virtual ~QNSocket() = default;
  QNSocket(const QNSocket&) = delete;
  QNSocket& operator=(const QNSocket&) = delete;

  [[nodiscard]] virtual bool isOpen();
  virtual void writeData(const std::vector<uint8_t>& data);
  [[nodiscard]] virtual std::vector<uint8_t> readData(uint32_t count);
  virtual void close();

 protected:
  // The demangled name of the dynamic class of this object.
  [[nodiscard]] std::string className() const;

 private:
  [[noreturn]] void raiseAbstract() const;
};
