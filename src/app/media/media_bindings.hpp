// The media commands in the command table: blob_put, blob_put_ref, blob_get, media_file,
// save_media, open_path and the three capture commands.
#pragma once

#include "app/ipc/dispatcher.hpp"
#include "app/media/media_context.hpp"
#include "app/media/open_received.hpp"

namespace app::media {

struct MediaServices {
  MediaContext context;
  // open_path's opener; shell::run_opener when empty.
  FileOpener opener = nullptr;
};

base::Status register_media_commands(ipc::Dispatcher& dispatcher, const MediaServices& services);

}  // namespace app::media
