// The plug-in file libgstvoicekit.so: registers the three elements.
#include <gst/gst.h>

#include "vox_elements.h"

namespace {

gboolean plugin_init(GstPlugin* plugin) {
    // The first registration to fail ends the chain and fails the plug-in's load. GST_RANK_NONE
    // keeps autoplugging from choosing these elements.
    return gst_element_register(plugin, "voxvoicechanger", GST_RANK_NONE, gst_vox_voice_changer_get_type()) &&
           gst_element_register(plugin, "voxnoisesuppressor", GST_RANK_NONE, gst_vox_noise_suppressor_get_type()) &&
           gst_element_register(plugin, "voxechocanceller", GST_RANK_NONE, gst_vox_echo_canceller_get_type());
}

}  // namespace

// GST_PLUGIN_DEFINE expands to code that uses PACKAGE as the plug-in's source name, so it must be
// defined first.
#define PACKAGE "voicekit"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, voicekit,
                  "voicekit voice processing: voice changer, noise suppressor, echo canceller", plugin_init,
                  VOXPLUG_VERSION, "GPL", "voicekit", "voicekit")
