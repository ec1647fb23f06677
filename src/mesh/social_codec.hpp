// Encoders and decoders of the group, channel, read-marker and blob records.
// The record types are in mesh/records.hpp.
#pragma once

#include "base/bytes.hpp"
#include "mesh/decode_error.hpp"

namespace quorvel::v1 {
// Forward declarations are enough for the signatures below; code that builds a record or reads its
// fields needs the complete type from mesh/records.hpp.
class BlobData;
class BlobPut;
class BlobRef;
class ChannelBackfillReq;
class ChannelList;
class ChannelLog;
class ChannelOp;
class ChannelPub;
class GroupList;
class GroupOp;
class ReadMarker;
class ReadMarkerList;
}  // namespace quorvel::v1

namespace mesh {

using quorvel::v1::BlobData;
using quorvel::v1::BlobPut;
using quorvel::v1::BlobRef;
using quorvel::v1::ChannelBackfillReq;
using quorvel::v1::ChannelList;
using quorvel::v1::ChannelLog;
using quorvel::v1::ChannelOp;
using quorvel::v1::ChannelPub;
using quorvel::v1::GroupList;
using quorvel::v1::GroupOp;
using quorvel::v1::ReadMarker;
using quorvel::v1::ReadMarkerList;

// Encoders return plain bytes and have no way to report a failure; decoders wrap their record in
// Decoded, so a caller has to look at the outcome before using the record.
base::Bytes encode_group_op(const GroupOp& op);
Decoded<GroupList> decode_group_list(base::ByteView bytes);

base::Bytes encode_channel_op(const ChannelOp& op);
base::Bytes encode_channel_pub(const ChannelPub& pub);
base::Bytes encode_channel_backfill_req(const ChannelBackfillReq& req);
Decoded<ChannelList> decode_channel_list(base::ByteView bytes);
Decoded<ChannelLog> decode_channel_log(base::ByteView bytes);

base::Bytes encode_read_marker(const ReadMarker& marker);
Decoded<ReadMarker> decode_read_marker(base::ByteView bytes);
Decoded<ReadMarkerList> decode_read_marker_list(base::ByteView bytes);

base::Bytes encode_blob_ref(const BlobRef& ref);
Decoded<BlobRef> decode_blob_ref(base::ByteView bytes);
// What is put and what is read back are different records: bytes from encode_blob_put are a
// BlobPut, and decode_blob_data expects a BlobData.
base::Bytes encode_blob_put(const BlobPut& put);
Decoded<BlobData> decode_blob_data(base::ByteView bytes);

}  // namespace mesh
