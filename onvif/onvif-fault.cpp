/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "onvif-fault.h"

#include <velmora-glib.h>

#include "onvif-reply.h"

namespace onvif {

namespace {

// Builds SOAP faults from one constant table that ties a kind of refusal to its SOAP code,
// subcodes and usual text. MakeFault looks the kind up and has StatusFor add the HTTP status;
// FaultFromError first maps a library error to a kind and then goes through MakeFault as well.
// WriteFault turns the finished Fault into envelope text and leaves sending the HTTP status to its
// caller. A new FaultKind needs a row in the table before anything raises it, because a lookup
// without a match ends in an assertion.
struct FaultRow {
  FaultKind kind;
  const char *code;
  const char *subcode;
  // Written nested inside the first subcode, so a row may set it only together with subcode;
  // WriteFault does not look at it when subcode is null.
  const char *subcode2;
  const char *reason;
};

// SOAP 1.2's HTTP binding pairs a Sender fault with 400 and every other fault with 500; the
// two authentication faults carry 401 (with a challenge) and 400, and an oversize body 413.
const FaultRow kFaults[] = {
    {FaultKind::kWellFormed, "env:Sender", "ter:WellFormed", nullptr, "Well-formed Error"},
    {FaultKind::kTooLarge, "env:Sender", "ter:InvalidArgs", nullptr, "Request too large"},
    {FaultKind::kVersionMismatch, "env:VersionMismatch", nullptr, nullptr,
     "A SOAP 1.2 envelope is required"},
    {FaultKind::kInvalidArgs, "env:Sender", "ter:InvalidArgs", nullptr, "Missing argument"},
    {FaultKind::kInvalidArgVal, "env:Sender", "ter:InvalidArgVal", nullptr,
     "Argument value invalid"},
    {FaultKind::kNoProfile, "env:Sender", "ter:InvalidArgVal", "ter:NoProfile",
     "The requested profile token does not exist"},
    {FaultKind::kNoEntity, "env:Sender", "ter:InvalidArgVal", "ter:NoEntity",
     "No such node or video source on the device"},
    {FaultKind::kNoConfig, "env:Sender", "ter:InvalidArgVal", "ter:NoConfig",
     "The requested configuration does not exist"},
    {FaultKind::kNoToken, "env:Sender", "ter:InvalidArgVal", "ter:NoToken",
     "The requested preset token does not exist"},
    {FaultKind::kInvalidPosition, "env:Sender", "ter:InvalidArgVal", "ter:InvalidPosition",
     "The requested position is out of bounds"},
    {FaultKind::kInvalidTranslation, "env:Sender", "ter:InvalidArgVal", "ter:InvalidTranslation",
     "The requested translation is out of bounds"},
    {FaultKind::kInvalidVelocity, "env:Sender", "ter:InvalidArgVal", "ter:InvalidVelocity",
     "The requested velocity is out of bounds"},
    {FaultKind::kInvalidSpeed, "env:Sender", "ter:InvalidArgVal", "ter:InvalidSpeed",
     "The requested speed is out of bounds"},
    {FaultKind::kTimeoutNotSupported, "env:Sender", "ter:InvalidArgVal", "ter:TimeoutNotSupported",
     "The requested timeout is outside the supported range"},
    {FaultKind::kNoSpace, "env:Sender", "ter:InvalidArgVal", "ter:SpaceNotSupported",
     "The requested space is not supported"},
    {FaultKind::kPresetExist, "env:Sender", "ter:InvalidArgVal", "ter:PresetExist",
     "The requested name already exists for another preset"},
    {FaultKind::kTooManyPresets, "env:Receiver", "ter:Action", "ter:TooManyPresets",
     "Maximum number of presets reached"},
    {FaultKind::kCannotOverwriteHome, "env:Receiver", "ter:Action", "ter:CannotOverwriteHome",
     "The home position is fixed and cannot be overwritten"},
    {FaultKind::kNoHomePosition, "env:Receiver", "ter:Action", "ter:NoHomePosition",
     "No home position has been defined"},
    {FaultKind::kActionNotSupported, "env:Receiver", "ter:ActionNotSupported", nullptr,
     "Optional Action Not Implemented"},
    {FaultKind::kNotAuthenticated, "env:Sender", "ter:NotAuthorized", nullptr,
     "Sender not Authorized"},
    {FaultKind::kNotAuthorized, "env:Sender", "ter:NotAuthorized", nullptr,
     "Sender not Authorized"},
    {FaultKind::kNoAccount, "env:Sender", "ter:NotAuthorized", nullptr,
     "No account is configured: add one with 'velmora-onvif adduser'"},
    {FaultKind::kCameraFailed, "env:Receiver", "ter:Action", nullptr, "The camera failed"},
};

// Exceptions are picked by kind, because the SOAP code cannot tell them apart: kNotAuthenticated
// and kNotAuthorized are both env:Sender, yet the first gives 401 and the second falls through to
// 400.
guint StatusFor(const FaultRow &row) {
  switch (row.kind) {
    case FaultKind::kNotAuthenticated:
    case FaultKind::kNoAccount:
      return 401;
    case FaultKind::kTooLarge:
      return 413;
    // The remaining kinds follow the code: kNoProfile is env:Sender and gives 400, while
    // kCameraFailed (env:Receiver) and kVersionMismatch (env:VersionMismatch) give 500.
    default:
      return g_str_equal(row.code, "env:Sender") ? 400 : 500;
  }
}

}  // namespace

// The code and subcodes in the result point at string literals of the table, so a Fault may be
// copied and kept freely; the reason is its own copy. An empty reason selects the row's text.
Fault MakeFault(FaultKind kind, const std::string &reason) {
  for (const FaultRow &row : kFaults) {
    if (row.kind == kind) {
      return Fault{kind,         row.code,       row.subcode,
                   row.subcode2, StatusFor(row), reason.empty() ? std::string(row.reason) : reason};
    }
  }
  g_assert_not_reached();
}

// Error codes are numbers that mean something only within their domain, so the domain is compared
// before the switch. A null error or a foreign domain, such as a GIO error, becomes kCameraFailed;
// with a null error the usual text is used.
Fault FaultFromError(const GError *error) {
  if (error == nullptr || error->domain != VELMORA_CLIENT_ERROR)
    return MakeFault(FaultKind::kCameraFailed, error ? error->message : "");
  switch (error->code) {
    case VELMORA_CLIENT_ERROR_OUT_OF_RANGE:
      return MakeFault(FaultKind::kInvalidArgVal, error->message);
    case VELMORA_CLIENT_ERROR_NOT_SUPPORTED:
      return MakeFault(FaultKind::kActionNotSupported, error->message);
    case VELMORA_CLIENT_ERROR_NO_SUCH_CHANNEL:
      return MakeFault(FaultKind::kNoProfile, error->message);
    default:
      return MakeFault(FaultKind::kCameraFailed, error->message);
  }
}

std::string WriteFault(const Fault &fault) {
  Reply reply;
  reply.Open("env", "Fault").Open("env", "Code").Leaf("env", "Value", fault.code);
  // Subcodes nest rather than follow each other: kNoProfile gives Value env:Sender, inside it a
  // Subcode with ter:InvalidArgVal, and inside that a Subcode with ter:NoProfile. Each Open needs
  // its own Close here, or the Reason below would land inside Code.
  if (fault.subcode) {
    reply.Open("env", "Subcode").Leaf("env", "Value", fault.subcode);
    if (fault.subcode2) reply.Open("env", "Subcode").Leaf("env", "Value", fault.subcode2).Close();
    reply.Close();
  }
  reply.Close();
  reply.Open("env", "Reason")
      .Open("env", "Text")
      .Attr("xml:lang", "en")
      .Text(fault.reason.c_str())
      .Close()
      .Close();
  reply.Close();
  return reply.Finish();
}

}  // namespace onvif
