// The Trash through GLib's GIO, which implements the freedesktop.org trash specification.
#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/trash.h"

namespace ravelind {
namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

void moveToTrash(const std::filesystem::path& item) {
  // The local file system directly: the default GIO set-up may load the gvfs module, which wants a
  // session bus that a command-line process (a server, a test, a cron job) often does not have.
  std::unique_ptr<GFile, ObjectUnref> file(g_vfs_get_file_for_path(g_vfs_get_local(), item.c_str()));
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return;
  std::string domain = error != nullptr ? g_quark_to_string(error->domain) : "g-io-error-quark";
  std::int64_t code = error != nullptr ? error->code : G_IO_ERROR_FAILED;
  std::string message = error != nullptr && error->message != nullptr ? error->message : "Unable to trash the file";
  if (error != nullptr) g_error_free(error);
  throw Error(std::move(domain), code, std::move(message));
}

}  // namespace ravelind
