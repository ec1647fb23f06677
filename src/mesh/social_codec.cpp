/*
 * Thin typed wrappers over encode_record and decode_record: each function fixes the record type,
 * so callers can work from the forward declarations in the header while the full types come in
 * through mesh/records.hpp here. Nothing keeps state or adds a check of its own, so a decoder's
 * failures are exactly those of decode_record.
 */
#include "mesh/social_codec.hpp"

#include "mesh/record_codec.hpp"
#include "mesh/records.hpp"

namespace mesh {

// Group and channel operations are only encoded here and their lists only decoded; read markers
// and blob references go both ways.
base::Bytes encode_group_op(const GroupOp& op) { return encode_record(op); }
Decoded<GroupList> decode_group_list(base::ByteView bytes) { return decode_record<GroupList>(bytes); }

base::Bytes encode_channel_op(const ChannelOp& op) { return encode_record(op); }
base::Bytes encode_channel_pub(const ChannelPub& pub) { return encode_record(pub); }
base::Bytes encode_channel_backfill_req(const ChannelBackfillReq& req) { return encode_record(req); }
Decoded<ChannelList> decode_channel_list(base::ByteView bytes) { return decode_record<ChannelList>(bytes); }
Decoded<ChannelLog> decode_channel_log(base::ByteView bytes) { return decode_record<ChannelLog>(bytes); }

base::Bytes encode_read_marker(const ReadMarker& marker) { return encode_record(marker); }
Decoded<ReadMarker> decode_read_marker(base::ByteView bytes) { return decode_record<ReadMarker>(bytes); }
Decoded<ReadMarkerList> decode_read_marker_list(base::ByteView bytes) {
  return decode_record<ReadMarkerList>(bytes);
}

base::Bytes encode_blob_ref(const BlobRef& ref) { return encode_record(ref); }
Decoded<BlobRef> decode_blob_ref(base::ByteView bytes) { return decode_record<BlobRef>(bytes); }
base::Bytes encode_blob_put(const BlobPut& put) { return encode_record(put); }
Decoded<BlobData> decode_blob_data(base::ByteView bytes) { return decode_record<BlobData>(bytes); }

}  // namespace mesh
