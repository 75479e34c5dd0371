/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraPreset: a value object, number and name of one preset. */
#include "velmora-private.h"

/* Holds one preset as a reference-counted value that is filled once, in velmora_preset_new, and
   not written again until finalize frees the name. The C getters and the GObject properties are
   two ways to read the same three fields. The properties are readable only, so the class installs
   no set_property and sends no change notifications. */
struct _VelmoraPreset {
  GObject parent_instance;
  gint number;
  gchar *name;
  gboolean is_set;
};

G_DEFINE_FINAL_TYPE(VelmoraPreset, velmora_preset, G_TYPE_OBJECT)

enum { PROP_0, PROP_NUMBER, PROP_NAME, PROP_IS_SET, N_PROPS };
static GParamSpec *preset_props[N_PROPS];

static void velmora_preset_finalize(GObject *object) {
  /* The name is the object's own copy, and g_free accepts the NULL of a preset without a name. The
     parent's finalize must run last, since the instance may not be used after it. */
  g_free(VELMORA_PRESET(object)->name);
  G_OBJECT_CLASS(velmora_preset_parent_class)->finalize(object);
}

static void velmora_preset_get_property(GObject *object, guint id, GValue *value,
                                        GParamSpec *pspec) {
  VelmoraPreset *self = VELMORA_PRESET(object);
  switch (id) {
    case PROP_NUMBER:
      g_value_set_int(value, self->number);
      break;
    case PROP_NAME:
      g_value_set_string(value, self->name);
      break;
    case PROP_IS_SET:
      g_value_set_boolean(value, self->is_set);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void velmora_preset_class_init(VelmoraPresetClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->finalize = velmora_preset_finalize;
  object_class->get_property = velmora_preset_get_property;
  /**
   * VelmoraPreset:number:
   *
   * The preset number, or 0 when not known.
   *
   * Since: 1.0
   */
  preset_props[PROP_NUMBER] = g_param_spec_int("number", NULL, NULL, 0, G_MAXINT, 0,
                                               G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  /**
   * VelmoraPreset:name:
   *
   * The preset name.
   *
   * Since: 1.0
   */
  preset_props[PROP_NAME] =
      g_param_spec_string("name", NULL, NULL, NULL, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  /**
   * VelmoraPreset:is-set:
   *
   * Whether the preset holds a stored position.
   *
   * Since: 1.0
   */
  preset_props[PROP_IS_SET] =
      g_param_spec_boolean("is-set", NULL, NULL, FALSE, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_properties(object_class, N_PROPS, preset_props);
}

/* GObject zero-fills a new instance, so number 0, name NULL and is_set FALSE hold already. */
static void velmora_preset_init(VelmoraPreset *self) { (void)self; }

/* The fields are set directly because the read-only properties cannot be passed to g_object_new.
   name is copied and may be NULL; the caller owns the returned reference. */
VelmoraPreset *velmora_preset_new(gint number, const gchar *name, gboolean is_set) {
  VelmoraPreset *self = g_object_new(VELMORA_TYPE_PRESET, NULL);
  self->number = number;
  self->name = g_strdup(name);
  self->is_set = is_set;
  return self;
}

gint velmora_preset_get_number(VelmoraPreset *preset) {
  g_return_val_if_fail(VELMORA_IS_PRESET(preset), 0);
  return preset->number;
}

/* Lends the object's own string, valid only while the preset lives; reading the "name" property
   gives a copy instead. */
const gchar *velmora_preset_get_name(VelmoraPreset *preset) {
  g_return_val_if_fail(VELMORA_IS_PRESET(preset), NULL);
  return preset->name;
}

gboolean velmora_preset_get_is_set(VelmoraPreset *preset) {
  g_return_val_if_fail(VELMORA_IS_PRESET(preset), FALSE);
  return preset->is_set;
}
