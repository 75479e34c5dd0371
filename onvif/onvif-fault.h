/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The one place that turns a refusal into a SOAP 1.2 fault: its code, ONVIF subcodes, reason
// and the HTTP status that goes with it (docs/onvif.md, "Faults").
#ifndef VELMORA_ONVIF_FAULT_H
#define VELMORA_ONVIF_FAULT_H

#include <glib.h>

#include <string>

namespace onvif {

enum class FaultKind {
  kWellFormed,           // not well-formed XML, a DTD, nesting too deep
  kTooLarge,             // a request over the size limit
  kVersionMismatch,      // not a SOAP 1.2 envelope
  kInvalidArgs,          // a required argument missing
  kInvalidArgVal,        // an argument with a value that cannot be used
  kNoProfile,            // unknown media profile token
  kNoEntity,             // unknown PTZ node or video source token
  kNoConfig,             // unknown PTZ configuration token
  kNoToken,              // unknown preset token
  kInvalidPosition,      // a position outside its space
  kInvalidTranslation,   // a translation outside its space
  kInvalidVelocity,      // a velocity outside its space
  kInvalidSpeed,         // a speed outside its space
  kTimeoutNotSupported,  // a continuous-move timeout outside the configured range
  kNoSpace,              // a space this node does not offer
  kPresetExist,          // a preset name in use
  kTooManyPresets,       // no free preset
  kCannotOverwriteHome,  // the home position is fixed
  kNoHomePosition,       // the camera has no home
  kActionNotSupported,   // an action this service does not serve
  kNotAuthenticated,     // no or wrong credentials: 401 with a challenge
  kNotAuthorized,        // an account whose level is too low for the action
  kNoAccount,            // no account is configured yet
  kCameraFailed,         // the Coordinator or the typed library failed the call
};

struct Fault {
  FaultKind kind;
  const char *code;      // "env:Sender", "env:Receiver", "env:VersionMismatch"
  const char *subcode;   // first ONVIF subcode, or nullptr
  const char *subcode2;  // second ONVIF subcode, or nullptr
  guint http_status;
  std::string reason;
};

// A fault of kind; reason replaces the kind's usual text when given.
Fault MakeFault(FaultKind kind, const std::string &reason = std::string());

// A typed-library error as a fault: OUT_OF_RANGE is the caller's argument, NOT_SUPPORTED an
// action the camera lacks, every other code a failure of the camera side.
Fault FaultFromError(const GError *error);

// The fault as a SOAP envelope.
std::string WriteFault(const Fault &fault);

}  // namespace onvif

#endif
