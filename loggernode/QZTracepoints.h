// The decoders of the 102 events: each reads the arguments of one event
// record (the reader standing just after the header) and returns the text of
// the log line's "event.fields" part, or the empty string when a field cannot
// be read.  All of them run one generic decoder over the event's row of the
// catalogue; texts are JSON-escaped, so no sender can put a control character
// (a line feed above all) into a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/logging/QZEventCatalogue.h"

// The decoder of each slot, named ReadString_ + provider + "_" + event, each
// name split at underscores into words with the first letter in upper case
// and the others in lower case, joined without underscores.  The names are
// checked against the catalogue at compile time (QZTracepoints.cpp).
#define QZ_TRACEPOINT_DECODERS(X) \
  X(0, RnwvQz_HypervisorinfoAdd) \
  X(1, RnwvQz_HypervisorinfoRemove) \
  X(2, RnwvQz_HypervisorCommand) \
  X(3, RnwvQz_HypervisorCreationV2) \
  X(4, RnwvQz_HypervisorDestruction) \
  X(5, RnwvQz_HypervisorFreezeV1) \
  X(6, RnwvQz_HypervisorUnfreezeV1) \
  X(7, RnwvQz_StoreCreation) \
  X(8, RnwvQz_AuthenticationRequest) \
  X(9, RnwvQz_AuthenticationSucceeded) \
  X(10, RnwvQz_AuthenticationRejected) \
  X(11, RnwvQz_CasSessionRequestTransientV1) \
  X(12, RnwvQz_CasSessionRequestSecretV1) \
  X(13, RnwvQz_CasSessionRequestCookieV1) \
  X(14, RnwvQz_CasSessionRequestPasswordV1) \
  X(15, RnwvQz_CasSessionResponseTransientV1) \
  X(16, RnwvQz_CasSessionResponseSecretV1) \
  X(17, RnwvQz_CasSessionResponseCookieV1) \
  X(18, RnwvQz_CasSessionResponsePasswordV1) \
  X(19, RnwvQz_AuthRequestUrlFromRegistryV1) \
  X(20, RnwvQz_AuthUrlRetrievedFromRegistryV1) \
  X(21, RnwvQz_AuthErrorFromRegistryV1) \
  X(22, RnwvQz_AuthNoResponseFromRegistryV1) \
  X(23, RnwvQz_ErrorQz) \
  X(24, RnwvQz_NodeAutoscaled) \
  X(25, RnwvQz_NodeCreation) \
  X(26, RnwvQz_NodeDestruction) \
  X(27, RnwvQz_SelectRequestV1) \
  X(28, RnwvQz_SelectPendingV1) \
  X(29, RnwvQz_SelectResolvedV2) \
  X(30, RnwvQz_SelectUnresolvedV1) \
  X(31, RnwvQz_CloseidRequestV1) \
  X(32, RnwvQz_CloseidForwardV1) \
  X(33, RnwvQz_CloseidResolvedV1) \
  X(34, RnwvQz_TraceStartSelectRequestV1) \
  X(35, RnwvQz_TraceInfoSelectResolvedV1) \
  X(36, RnwvQz_TraceInfoSelectPendingV1) \
  X(37, RnwvQz_SelectRefusedV1) \
  X(38, RnwvQz_SelectAcceptedV1) \
  X(39, RnwvQz_TraceWarningSelectUnresolvedV1) \
  X(40, RnwvQz_TraceEndSelectRequestV1) \
  X(41, RnwvQz_TraceStartProcessV1) \
  X(42, RnwvQz_TraceEndProcessV1) \
  X(43, RnwvQz_ProcessConnection) \
  X(44, RnwvQz_ProcessDisconnection) \
  X(45, RnwvQz_Subscribe) \
  X(46, RnwvQz_Unsubscribe) \
  X(47, RnwvQz_HypervisorLinkRequestV2) \
  X(48, RnwvQz_HypervisorLinkRepairRequest) \
  X(49, RnwvQz_HypervisorLinkSucceededV2) \
  X(50, RnwvQz_HypervisorLinkFailedV2) \
  X(51, RnwvKvx_Profiler) \
  X(52, RnwvKvx_TraceStartV1) \
  X(53, RnwvKvx_TraceStartV2) \
  X(54, RnwvKvx_TraceIos) \
  X(55, RnwvKvx_Error) \
  X(56, RnwvKvx_Info) \
  X(57, RnwvKvx_TraceCriticalV1) \
  X(58, RnwvKvx_TraceErrorV1) \
  X(59, RnwvKvx_TraceWarningV1) \
  X(60, RnwvKvx_TraceInfoV1) \
  X(61, RnwvKvx_TraceDebugV1) \
  X(62, RnwvKvx_TraceEndV1) \
  X(63, RnwvKvx_TraceEndwV1) \
  X(64, RnwvKvxQueuing_JobFetchV1) \
  X(65, RnwvKvxQueuing_JobRunV1) \
  X(66, RnwvKvxQueuing_JobAnswerV1) \
  X(67, RnwvKvxQueuing_JobAnswerwV1) \
  X(68, RnwvKvxQueuing_JobExceptionV1) \
  X(69, RnwvKvxQueuing_UserExitV1) \
  X(70, RnwvKvxQueuing_ErrorV1) \
  X(71, RnwvKvxQueuing_TenantPriorityPenaltyUpV1) \
  X(72, RnwvKvxQueuing_TenantPriorityPenaltyDownV1) \
  X(73, RnwvKvxQueuing_TraceJobStartFetch) \
  X(74, RnwvKvxQueuing_TraceJobRun) \
  X(75, RnwvKvxQueuing_TraceJobAnswer) \
  X(76, RnwvKvxQueuing_TraceJobException) \
  X(77, RnwvKvxQueuing_TraceJobEnd) \
  X(78, RnwvKvxGraph_TraceStart) \
  X(79, RnwvKvxGraph_TraceEnd) \
  X(80, RnwvZivud_InvalidConfV1) \
  X(81, RnwvZivud_InvalidUseV1) \
  X(82, RnwvZivud_InvalidArgsV1) \
  X(83, RnwvZivud_InitV1) \
  X(84, RnwvZivud_CallEV1) \
  X(85, RnwvZivud_CallJavaEV1) \
  X(86, RnwvZivud_CallIV1) \
  X(87, RnwvZivud_CallJavaIV1) \
  X(88, RnwvUsers_CriticalV2) \
  X(89, RnwvUsers_ErrorV2) \
  X(90, RnwvUsers_WarningV2) \
  X(91, RnwvUsers_InfoV2) \
  X(92, RnwvUsers_DebugV2) \
  X(93, RnwvUsers_TraceStart) \
  X(94, RnwvUsers_TraceCriticalV1) \
  X(95, RnwvUsers_TraceErrorV1) \
  X(96, RnwvUsers_TraceWarningV1) \
  X(97, RnwvUsers_TraceInfoV1) \
  X(98, RnwvUsers_TraceDebugV1) \
  X(99, RnwvUsers_MetricV1) \
  X(100, RnwvUsers_TraceEndV2) \
  X(101, RnwvUsers_TraceEndwV2)

namespace QZ::Tracepoints {

using Decoder = std::string (*)(BinaryReader& reader);
using DecoderMap = std::unordered_map<std::string_view, Decoder>;

#define QZ_X(slot, name) std::string ReadString_##name(BinaryReader& reader);
QZ_TRACEPOINT_DECODERS(QZ_X)
#undef QZ_X

// The decoder table: key "provider:event" (for example
// "rnwv_qz:hypervisorinfo_add") to its decoder, one entry per event.  Built
// on first use; read-only afterwards, so any thread may read it.
const DecoderMap& DecoderTable();
extern const DecoderMap& readStringMap_;

// The catalogue row of the event with this provider and event name; null
// when there is none.  No allocation.
const EventInfo* FindEvent(const StringView& provider, const StringView& event) noexcept;

// The decoded text of a record's arguments, or the empty string when no
// event has this key or the record is damaged.
std::string GetStringFromBinaryEvent(const StringView& provider, const StringView& event, BinaryReader& reader);

// The generic decoder: reads the arguments of `info`'s event and appends
// the formatted line text to `out`.  False, with `out` unchanged, when a
// field cannot be read whole: the reader then stands somewhere inside the
// arguments.  Bytes after the last field are left unread.
bool AppendFields(const EventInfo& info, BinaryReader& reader, std::string& out);

}  // namespace QZ::Tracepoints
