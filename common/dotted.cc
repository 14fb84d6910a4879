// Kept apart from names.cc: it calls a checked wrapper, so only programs that
// link a failure policy pull it in.
#include <arpa/inet.h>

#include "common/names.h"
#include "common/wrap.h"

std::string dotted(node_id_t address) {
  char text[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = address;
  if (Inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return "?";
  return text;
}
