#pragma once
// ServiceError: the one base of every failure of an outside service (a site, a feed, a model
// provider): TransportError (no usable reply), OutsideDocumentError (a reply that cannot be
// used) and LLMError (an error status, a model's answer that cannot be used). A caller that
// treats them alike catches this one type. Faults of the program and of the database file
// (DataFault, database/sqlite_db.h) are no ServiceError, so no handler of outside failures
// takes them for one.

#include <stdexcept>
#include <string>

namespace drovi {

class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace drovi
