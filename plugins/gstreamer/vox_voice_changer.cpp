// voxvoicechanger: GstVoxFilter (vox_filter.h) with the voice changer and
// its property "voice", which may change while playing.
#include "effect_info.h"
#include "vox_elements.h"
#include "vox_filter.h"

namespace {

enum { kPropVoice = 1 };

// The numbers reach the effect unchanged as BlockControls::voice, so they must stay those the
// effect uses.
GType voice_enum_type() {
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        // The last entry repeats the value 0 but ends the list by its null names; it is not a
        // second pass-through.
        static const GEnumValue values[] = {
            {0, "Pass-through", "none"},
            {1, "Robot: a band moved up by 4 bins", "robot"},
            {2, "Joker: spectrum stretched by 1.6, upper bands lifted", "joker"},
            {3, "Uncle: pitch lowered by 575/1023", "uncle"},
            {0, nullptr, nullptr},
        };
        g_once_init_leave(&type, g_enum_register_static("GstVoxVoice", values));
    }
    return type;
}

// The parent comes first so that a pointer to the element is also a valid GstVoxFilter pointer.
struct GstVoxVoiceChanger {
    GstVoxFilter parent;
};
struct GstVoxVoiceChangerClass {
    GstVoxFilterClass parent_class;
};

}  // namespace

G_DEFINE_TYPE(GstVoxVoiceChanger, gst_vox_voice_changer, gst_vox_filter_get_type())

namespace {

// May run on an application thread while audio flows: the streaming thread picks the new voice up
// at its next buffer, with no lock between them.
void voice_changer_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    if (id != kPropVoice) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    GstVoxFilter* filter = gst_vox_filter_cast(object);
    const gint voice = g_value_get_enum(value);
    // Read before the store below, as the old voice is needed to compare the delays.
    const gint before = g_atomic_int_get(&filter->voice);
    // Stored before the message is posted, because vox_filter_query works out the latency from
    // this field; the other way round, a quick query could still get the old figure.
    g_atomic_int_set(&filter->voice, voice);
    // "uncle" lines up later than the other voices: the pipeline must ask
    // for the latency again (without a bus yet there is nobody to tell).
    const voxplug::BlockStreamOps& ops = voxplug::voice_changer_ops();
    voxplug::BlockControls was, now;
    was.voice = before;
    now.voice = voice;
    // Delays are compared, not voices: robot to joker posts nothing, while robot to uncle takes
    // the latency at 16 kHz from 1023 + 384 = 1407 samples to 1023 + 940 = 1963, which is 34.75 ms
    // more.
    if (ops.delay_samples(was) != ops.delay_samples(now))
        gst_element_post_message(GST_ELEMENT(object), gst_message_new_latency(GST_OBJECT(object)));
}

void voice_changer_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    if (id == kPropVoice) g_value_set_enum(value, g_atomic_int_get(&gst_vox_filter_cast(object)->voice));
    else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

}  // namespace

static void gst_vox_voice_changer_class_init(GstVoxVoiceChangerClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = voice_changer_set_property;
    object_class->get_property = voice_changer_get_property;
    // The default here only describes the property; the instance gets kDefaultVoice from
    // gst_vox_filter_init.
    g_object_class_install_property(
        object_class, kPropVoice,
        g_param_spec_enum(
            "voice", "Voice", "The character voice; may change while playing", voice_enum_type(),
            voxplug::kDefaultVoice,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    // The cast holds because GstVoxFilterClass is the first member of the class struct. The base
    // calls this function at each start to make its core.
    reinterpret_cast<GstVoxFilterClass*>(klass)->ops = voxplug::voice_changer_ops;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "voicekit voice changer", "Filter/Effect/Audio",
                                          "Character voices for speech", voxplug::kMaker);
}

static void gst_vox_voice_changer_init(GstVoxVoiceChanger*) {}
