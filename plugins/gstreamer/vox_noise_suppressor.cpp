// voxnoisesuppressor: GstVoxFilter (vox_filter.h) with the noise suppressor,
// its property "mix" (percent, may change while playing) and "synthesis"
// (which network, taken when the element starts).
#include "effect_info.h"
#include "synthesis.h"
#include "vox_elements.h"
#include "vox_filter.h"

namespace {

// GObject reserves property id 0, so the ids start at 1.
enum { kPropMix = 1, kPropSynthesis };

// The property's values are the noise suppressor's own numbers (NsSynthesis:
// designed 0, full 1), as pipelines written with numbers have them.
GType synthesis_enum_type() {
    static GType type = 0;
    // One thread gets in while type is 0 and others wait until g_once_init_leave stores the
    // registered type, so the name is registered once even if elements are created in parallel.
    if (g_once_init_enter(&type)) {
        // Static because GLib keeps a pointer to the table instead of copying it. The entry with
        // null names ends the list.
        static const GEnumValue values[] = {
            {vox::ns_synthesis(vox::Synthesis::designed), "Designed: the devices' synthesis, with ns_designed.vxm",
             vox::synthesis_name(vox::Synthesis::designed)},
            {vox::ns_synthesis(vox::Synthesis::full), "Full: the mask as a gain on each bin, with ns_full.vxm",
             vox::synthesis_name(vox::Synthesis::full)},
            {0, nullptr, nullptr},
        };
        g_once_init_leave(&type, g_enum_register_static("GstVoxSynthesis", values));
    }
    return type;
}

// The parent stays the first member, since GObject casts the same pointer to either type. No
// fields are added: the mix and the synthesis live in the base, which reads them.
struct GstVoxNoiseSuppressor {
    GstVoxFilter parent;
};
struct GstVoxNoiseSuppressorClass {
    GstVoxFilterClass parent_class;
};

}  // namespace

// Stands outside the unnamed namespace because it defines the get_type function that
// vox_elements.h declares.
G_DEFINE_TYPE(GstVoxNoiseSuppressor, gst_vox_noise_suppressor, gst_vox_filter_get_type())

namespace {

// Only stores the value, atomically, since the streaming thread may be reading it. GObject has
// already fitted the value to the spec's range, so the cast to gint cannot overflow. A new mix
// counts from the next buffer; a new synthesis is accepted at any time but read only by
// vox_filter_start.
void noise_suppressor_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    GstVoxFilter* filter = gst_vox_filter_cast(object);
    if (id == kPropMix) g_atomic_int_set(&filter->mix_percent, static_cast<gint>(g_value_get_uint(value)));
    else if (id == kPropSynthesis) g_atomic_int_set(&filter->synthesis, g_value_get_enum(value));
    else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

// The synthesis returned is the one last set, which differs from the one running if it was changed
// after the start.
void noise_suppressor_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    GstVoxFilter* filter = gst_vox_filter_cast(object);
    if (id == kPropMix) g_value_set_uint(value, static_cast<guint>(g_atomic_int_get(&filter->mix_percent)));
    else if (id == kPropSynthesis) g_value_set_enum(value, g_atomic_int_get(&filter->synthesis));
    else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

}  // namespace

static void gst_vox_noise_suppressor_class_init(GstVoxNoiseSuppressorClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = noise_suppressor_set_property;
    object_class->get_property = noise_suppressor_get_property;
    // Neither property is a construct property, so the defaults given here are not applied to an
    // instance. gst_vox_filter_init sets the same values, and the two places must agree.
    g_object_class_install_property(
        object_class, kPropMix,
        g_param_spec_uint(
            "mix", "Mix", "Percent of the cleaned signal in the output (the rest is the input)", 0,
            voxplug::kMaxMixPercent, voxplug::kMaxMixPercent,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    // Each synthesis has its own network, loaded when the element starts.
    g_object_class_install_property(
        object_class, kPropSynthesis,
        g_param_spec_enum(
            "synthesis", "Synthesis",
            "How the network's mask becomes the output, each with its own network; taken when the "
            "element starts",
            synthesis_enum_type(), vox::ns_synthesis(vox::Synthesis::full),
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
    // vox_filter_start calls ops to build the core and the base gives it no value, so each
    // subclass must set it here.
    reinterpret_cast<GstVoxFilterClass*>(klass)->ops = voxplug::noise_suppressor_ops;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "voicekit noise suppressor", "Filter/Effect/Audio",
                                          "Removes background noise from speech with a recurrent network",
                                          voxplug::kMaker);
}

// Empty because the base's init has already run and set the controls.
static void gst_vox_noise_suppressor_init(GstVoxNoiseSuppressor*) {}
