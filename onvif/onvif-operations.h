/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The table of operations: for each SOAP action its service namespace, the account level it
// needs and its handler. An action missing here is answered "action not supported".
#ifndef VELMORA_ONVIF_OPERATIONS_H
#define VELMORA_ONVIF_OPERATIONS_H

#include <string>

#include "onvif-auth.h"

namespace onvif {

class Call;

struct Operation {
  const char *ns;
  const char *action;
  Level level;  // kAnonymous: served without credentials
  // Answers the call (now or later) with Call::Answer or Call::Fail, which free it.
  void (*handler)(Call *call);
};

const Operation *FindOperation(const std::string &ns, const std::string &action);

}  // namespace onvif

#endif
