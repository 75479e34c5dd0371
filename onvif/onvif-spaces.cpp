/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "onvif-spaces.h"

#include <algorithm>
#include <cmath>

namespace onvif {

// Linear maps between generic ONVIF values and one camera's limits, beside the space URIs.
// Positions go through a 0..1 fraction of the range; pan and tilt also shift it to or from -1..1,
// while zoom uses it directly. Conversions to generic clamp, but those from generic do not, so an
// out-of-range input yields a position outside the limits.
const char kPanTiltPositionGeneric[] =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace";
const char kZoomPositionGeneric[] =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace";
const char kPanTiltTranslationGeneric[] =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationGenericSpace";
const char kZoomTranslationGeneric[] =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/TranslationGenericSpace";
const char kPanTiltVelocityGeneric[] =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
const char kZoomVelocityGeneric[] =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
const char kPanTiltSpeedGeneric[] =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace";
const char kZoomSpeedGeneric[] = "http://www.onvif.org/ver10/tptz/ZoomSpaces/ZoomGenericSpeedSpace";
const char kPanTiltPositionDegrees[] =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/SphericalPositionSpaceDegrees";
const char kPanTiltTranslationDegrees[] =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/SphericalTranslationSpaceDegrees";

namespace {

double FromUnit(double min, double max, double unit) { return min + unit * (max - min); }

// A degenerate range (min == max) maps everything to its middle.
double ToUnit(double min, double max, double value) {
  // Written as a negation so that NaN limits, like equal or inverted ones, also end here instead
  // of reaching the division. Pan and tilt then report 0, zoom 0.5.
  if (!(max > min)) return 0.5;
  return std::clamp((value - min) / (max - min), 0.0, 1.0);
}

}  // namespace

// The bounds are inclusive, so the default Limits pass, while a pan range of 0..360 does not.
bool DegreesAllowed(const Limits &l) {
  return l.pan_min >= -180 && l.pan_max <= 180 && l.tilt_min >= -90 && l.tilt_max <= 90;
}

double PanFromGeneric(const Limits &l, double x) {
  // With limits -90..90, x = 0.5 becomes the fraction 0.75 and so 45 degrees.
  return FromUnit(l.pan_min, l.pan_max, (x + 1) / 2);
}
double TiltFromGeneric(const Limits &l, double y) {
  return FromUnit(l.tilt_min, l.tilt_max, (y + 1) / 2);
}
double ZoomFromGeneric(const Limits &l, double x) { return FromUnit(l.zoom_min, l.zoom_max, x); }
double PanToGeneric(const Limits &l, double pan) {
  return ToUnit(l.pan_min, l.pan_max, pan) * 2 - 1;
}
double TiltToGeneric(const Limits &l, double tilt) {
  return ToUnit(l.tilt_min, l.tilt_max, tilt) * 2 - 1;
}
double ZoomToGeneric(const Limits &l, double zoom) { return ToUnit(l.zoom_min, l.zoom_max, zoom); }

// A step is a signed distance, so the range's minimum is not added: over -180..180, 0.5 gives 90
// degrees.
double PanStepFromGeneric(const Limits &l, double x) { return x * (l.pan_max - l.pan_min) / 2; }
double TiltStepFromGeneric(const Limits &l, double y) { return y * (l.tilt_max - l.tilt_min) / 2; }
double ZoomStepFromGeneric(const Limits &l, double x) { return x * (l.zoom_max - l.zoom_min); }

int SpeedPercentFromGeneric(double speed) {
  // Rounding comes before the clamp: 0.256 gives 26, while 0.004 rounds to 0 and is raised to 1,
  // as are negative speeds.
  return std::clamp(static_cast<int>(std::lround(speed * 100)), 1, 100);
}

}  // namespace onvif
