/*
 * Makes each operation that a subclass leaves out throw an exception carrying the object's
 * readable runtime class name.
 */
#include "QNSocket.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

std::string QNSocket::className() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, so free must release the result; if it fails, the
  // mangled name is used.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

void QNSocket::raiseAbstract() const {
  throw QNInternalInconsistencyException("The class " + className() +
                                         " is abstract and must be subclassed.");
}

// No return is needed, since raiseAbstract is noreturn.
bool QNSocket::isOpen() { raiseAbstract(); }

void QNSocket::writeData(const std::vector<uint8_t>&) { raiseAbstract(); }

std::vector<uint8_t> QNSocket::readData(uint32_t) { raiseAbstract(); }

void QNSocket::close() { raiseAbstract(); }
