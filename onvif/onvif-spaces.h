/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The ONVIF coordinate spaces and how their values map onto the camera's degrees, zoom
// ratios, velocity fractions and speed percentages (docs/onvif.md, "Spaces").
#ifndef VELMORA_ONVIF_SPACES_H
#define VELMORA_ONVIF_SPACES_H

namespace onvif {

// The space URIs this service offers.
extern const char kPanTiltPositionGeneric[];
extern const char kZoomPositionGeneric[];
extern const char kPanTiltTranslationGeneric[];
extern const char kZoomTranslationGeneric[];
extern const char kPanTiltVelocityGeneric[];
extern const char kZoomVelocityGeneric[];
extern const char kPanTiltSpeedGeneric[];
extern const char kZoomSpeedGeneric[];
extern const char kPanTiltPositionDegrees[];
extern const char kPanTiltTranslationDegrees[];

// One camera's limits, in degrees and zoom ratios.
struct Limits {
  double pan_min = -180, pan_max = 180;
  double tilt_min = -90, tilt_max = 90;
  double zoom_min = 1, zoom_max = 1;
};

// Whether the degree spaces are offered: pan within -180..180 and tilt within -90..90, the
// ranges of the spherical spaces.
bool DegreesAllowed(const Limits &limits);

// Generic position: -1..1 across each pan/tilt range, 0..1 across the zoom range.
double PanFromGeneric(const Limits &limits, double x);
double TiltFromGeneric(const Limits &limits, double y);
double ZoomFromGeneric(const Limits &limits, double x);
double PanToGeneric(const Limits &limits, double pan);
double TiltToGeneric(const Limits &limits, double tilt);
double ZoomToGeneric(const Limits &limits, double zoom);

// Generic translation: a step of 1 is half the pan/tilt range (so -1..1 spans the whole
// range from the middle), and the whole zoom range for zoom.
double PanStepFromGeneric(const Limits &limits, double x);
double TiltStepFromGeneric(const Limits &limits, double y);
double ZoomStepFromGeneric(const Limits &limits, double x);

// Generic speed 0..1 to the typed library's percent (1..100; 0 would mean full speed there).
int SpeedPercentFromGeneric(double speed);

}  // namespace onvif

#endif
