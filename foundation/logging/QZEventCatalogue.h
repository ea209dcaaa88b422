// The catalogue of the 102 events every component reports through.
//
// This table is the one description of the events: slot number, entry-point
// name (the emitter in QZ::LoggerLib and the symbol the event-provider library
// exports), provider and event names, level, the ordered argument list with
// each argument's kind and name, and the text of the line a logger node prints
// for the event ("{}" takes the next written field).  Everything that handles
// events expands it: the slot table, the emitters, the library binding, the
// exports of the QZEvents library, the logger-node encoders and decoders.
//
// Usage: expand QZ_EVENT_CATALOGUE(X) with
// X(slot, entry, provider, event, level, fields, line), where fields is a
// parenthesised list of (kind, name) pairs; QZ_EVENT_MAP(M, fields) turns it
// into M(kind, name) for each field, separated by commas, and
// QZ_EVENT_EACH(M, fields) the same without separators.
// Argument kinds: Text (NUL-terminated UTF-8), Int32, UInt32, UInt64, Double,
// Float, Flag (bool, written "async"/"sync"), Bytes (a pointer to Length bytes,
// not NUL-terminated) followed by Length (its byte count, not written itself).
#pragma once

#include <cstddef>
#include <cstdint>

// C++ type of each argument kind in the emitters' and entry points' signatures.
#define QZ_EVENT_ARGTYPE_Text const char*
// QZ_EVENT_FIELD_TYPE and QZ_EVENT_FIELD_PARAM paste the kind onto QZ_EVENT_ARGTYPE_, so a kind
// used in a row needs a macro here with exactly that spelling. QZ_EVENT_FIELD_INFO needs an
// EventFieldType enumerator of the same name. If the macro is missing, the pasted token stays in
// the signature as an unknown type and the build stops.
#define QZ_EVENT_ARGTYPE_Int32 int
// The ports of the four hypervisor link rows, slots 47 to 50, have this kind. A function pointer
// to such an emitter must say unsigned int too, because a pointer type with int in that place is a
// different type.
#define QZ_EVENT_ARGTYPE_UInt32 unsigned int
// uint64_t would not be an equal substitute: on some 64-bit platforms it is unsigned long, which
// has the same width but makes a different function type. Slot 29 uses this kind for its index, so
// a caller with a signed value has to decide how to widen it.
#define QZ_EVENT_ARGTYPE_UInt64 unsigned long long
#define QZ_EVENT_ARGTYPE_Double double
// Slot 99 carries its value this way. A function type built from this macro has a fixed parameter
// list, so the value is passed as a float; promotion to double would happen only in a call through
// an ellipsis.
#define QZ_EVENT_ARGTYPE_Float float
// A const char* converts silently to bool, so a text passed by mistake in the place of a flag
// compiles and reads as true whenever it is not null. In slots 93, 100 and 101 the flag is the
// third argument, right after two texts.
#define QZ_EVENT_ARGTYPE_Flag bool
#define QZ_EVENT_ARGTYPE_Bytes const char*
// A Length takes a place in the signature and has its own EventField, but no "{}" in the line
// text. Slot 69 shows it: four fields, (Bytes, jobids) directly followed by (Length,
// jobids_length) and two more, against three places in the line.
#define QZ_EVENT_ARGTYPE_Length unsigned long long

// Mapping a macro over a field list (at most 12 fields).
#define QZ_EVENT_UNPAREN(...) __VA_ARGS__
// The operands of ## are pasted as written, without being expanded first. Given QZ_EVENT_NARG(...)
// directly as b, this macro would glue the name QZ_EVENT_NARG itself onto a and not the number it
// stands for.
#define QZ_EVENT_CAT_(a, b) a##b
// The extra level lets the arguments expand before QZ_EVENT_CAT_ pastes them. With three fields,
// QZ_EVENT_NARG(...) becomes 3 first, and the paste then gives QZ_EVENT_M3.
#define QZ_EVENT_CAT(a, b) QZ_EVENT_CAT_(a, b)
// Yields its thirteenth argument, whatever the first twelve are. The trailing ellipsis swallows
// what is left of the countdown that QZ_EVENT_NARG appends.
#define QZ_EVENT_NARG_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, N, ...) N
// The fields push the countdown to the right, so the number landing in the thirteenth place is the
// number of fields. With 3 fields, 12 down to 4 fill places four to twelve and N is 3; with 12
// fields N is the leading 12. An empty list still counts as one empty argument and gives 1, and
// with 13 fields N would be the last field itself, so a row needs 1 to 12 fields.
#define QZ_EVENT_NARG(...) QZ_EVENT_NARG_(__VA_ARGS__, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
// Ends the chain, so no separator follows the last field. The field is still a parenthesised pair,
// and writing M in front of it forms a macro call: QZ_EVENT_FIELD_TYPE (Text, message) is expanded
// when the preprocessor rescans the result.
#define QZ_EVENT_M1(S, M, a) M a
// Emits the first field and one separator, then hands the remaining fields to the macro one lower.
// S travels down as a bare name and becomes a call only through the parentheses written here; a
// real comma passed along would be taken for an argument separator.
#define QZ_EVENT_M2(S, M, a, ...) M a S() QZ_EVENT_M1(S, M, __VA_ARGS__)
// Each count has its own macro because the preprocessor does not expand a macro again inside its
// own expansion, so a single recursive one would stop after the first field. Three fields run
// through M3, M2 and M1 and get two separators.
#define QZ_EVENT_M3(S, M, a, ...) M a S() QZ_EVENT_M2(S, M, __VA_ARGS__)
#define QZ_EVENT_M4(S, M, a, ...) M a S() QZ_EVENT_M3(S, M, __VA_ARGS__)
#define QZ_EVENT_M5(S, M, a, ...) M a S() QZ_EVENT_M4(S, M, __VA_ARGS__)
#define QZ_EVENT_M6(S, M, a, ...) M a S() QZ_EVENT_M5(S, M, __VA_ARGS__)
#define QZ_EVENT_M7(S, M, a, ...) M a S() QZ_EVENT_M6(S, M, __VA_ARGS__)
#define QZ_EVENT_M8(S, M, a, ...) M a S() QZ_EVENT_M7(S, M, __VA_ARGS__)
#define QZ_EVENT_M9(S, M, a, ...) M a S() QZ_EVENT_M8(S, M, __VA_ARGS__)
// Slot 53 enters the chain here: its ten fields make it the longest row of the catalogue.
#define QZ_EVENT_M10(S, M, a, ...) M a S() QZ_EVENT_M9(S, M, __VA_ARGS__)
#define QZ_EVENT_M11(S, M, a, ...) M a S() QZ_EVENT_M10(S, M, __VA_ARGS__)
// This is the upper limit of the chain. A row with a thirteenth field needs three changes
// together: a QZ_EVENT_M13 built on this macro, a parameter _13 before N in QZ_EVENT_NARG_, and a
// 13 at the head of the countdown in QZ_EVENT_NARG.
#define QZ_EVENT_M12(S, M, a, ...) M a S() QZ_EVENT_M11(S, M, __VA_ARGS__)
// Picks the chain macro by the number of fields: two fields give QZ_EVENT_CAT(QZ_EVENT_M, 2),
// hence QZ_EVENT_M2, and the parentheses after it make the call. The fields must arrive as
// separate arguments; a list still inside its outer parentheses would count as 1.
#define QZ_EVENT_MAP_(S, M, ...) QZ_EVENT_CAT(QZ_EVENT_M, QZ_EVENT_NARG(__VA_ARGS__))(S, M, __VA_ARGS__)
// Function-like although it takes nothing, so that the bare name can pass through the macros as an
// ordinary argument and turns into a comma only where the chain writes S().
#define QZ_EVENT_COMMA() ,
// Keeps the call form of QZ_EVENT_COMMA, so the same S() in the chain works for both and simply
// vanishes here.
#define QZ_EVENT_NOTHING()
// QZ_EVENT_UNPAREN followed by the parenthesised list is a macro call that drops the outer
// parentheses. As an argument of QZ_EVENT_MAP_ it is expanded before that macro's body is formed,
// so the body sees separate fields. For slot 3 with QZ_EVENT_FIELD_TYPE as M, ((Text, message),
// (Int32, build_rev)) becomes (Text, message), (Int32, build_rev), goes through QZ_EVENT_M2 and
// ends as const char*, int.
#define QZ_EVENT_MAP(M, fields) QZ_EVENT_MAP_(QZ_EVENT_COMMA, M, QZ_EVENT_UNPAREN fields)
// Suits an M whose expansion is a complete statement or declaration with its own semicolon. The
// fields still come out in call order.
#define QZ_EVENT_EACH(M, fields) QZ_EVENT_MAP_(QZ_EVENT_NOTHING, M, QZ_EVENT_UNPAREN fields)

// Ready-made field forms: a parameter declaration, a parameter type, a
// parameter name (parameters are named arg_<field> so that field names such as
// "class" stay usable), a catalogue entry.
#define QZ_EVENT_FIELD_PARAM(kind, name) QZ_EVENT_ARGTYPE_##kind arg_##name
// The field name is dropped, so rows with the same kinds in the same order get the same function
// type. Slots 47 to 50 all give void(const char*, unsigned int, const char*, unsigned int, const
// char*), which lets one pointer type serve the four of them.
#define QZ_EVENT_FIELD_TYPE(kind, name) QZ_EVENT_ARGTYPE_##kind
// Must build the same name as QZ_EVENT_FIELD_PARAM, since a generated body uses this form to
// forward the parameters declared with that one. Change the arg_ prefix in both or in neither.
#define QZ_EVENT_FIELD_NAME(kind, name) arg_##name
// (Text, message) becomes ::QZ::EventField{"message", ::QZ::EventFieldType::Text}, without the
// arg_ prefix. The list has already been expanded on its way through QZ_EVENT_MAP, so a field name
// that is also a defined macro would be replaced before # turns it into text. The leading :: makes
// the form usable from any namespace.
#define QZ_EVENT_FIELD_INFO(kind, name) ::QZ::EventField{#name, ::QZ::EventFieldType::kind}

// Rows stand in slot order without gaps, because a row's position in the expansion becomes its
// index in kEventCatalogue, while slot is only a stored number that the compiler does not compare
// with it. A new row goes last with the next slot, a backslash ends the row before it, and
// kEventCount grows by one; with kEventCount too large, the table would end in rows full of null
// pointers. A repeated slot or entry name does not compile, as EventTraits<slot> or kFields_entry
// would be defined twice.
#define QZ_EVENT_CATALOGUE(X) \
  X(0, qzHypervisorInfoAdd, "rnwv_qz", "hypervisorinfo_add", Info, ((Text, message)), \
    "message = \"{}\", version = 1") \
  X(1, qzHypervisorInfoRemove, "rnwv_qz", "hypervisorinfo_remove", Info, ((Text, message)), \
    "message = \"{}\", version = 1") \
  X(2, qzHypervisorCommand, "rnwv_qz", "hypervisor_command", Info, ((Text, message)), \
    "message = \"{}\", version = 1") \
  X(3, qzHypervisorCreation_v2, "rnwv_qz", "hypervisor_creation_v2", Info, ((Text, message), (Int32, build_rev)), \
    "message = \"{}\", build_rev = {}") \
  X(4, qzHypervisorDestruction, "rnwv_qz", "hypervisor_destruction", Info, ((Text, message)), \
    "message = \"{}\", version = 1") \
  X(5, qzHypervisorFreeze_v1, "rnwv_qz", "hypervisor_freeze_v1", Info, ((Text, message)), \
    "message = \"{}\"") \
  X(6, qzHypervisorUnfreeze_v1, "rnwv_qz", "hypervisor_unfreeze_v1", Info, ((Text, message)), \
    "message = \"{}\"") \
  X(7, qzStoreCreation, "rnwv_qz", "store_creation", Info, ((Text, message)), \
    "message = \"{}\", version = 1") \
  X(8, qzAuthenticationRequest, "rnwv_qz", "authentication_request", Info, ((Text, message)), \
    "message = \"{}\", version = 1") \
  X(9, qzAuthenticationSucceeded, "rnwv_qz", "authentication_succeeded", Info, ((Text, message)), \
    "message = \"{}\", version = 1") \
  X(10, qzAuthenticationRejected, "rnwv_qz", "authentication_rejected", Warning, ((Text, message)), \
    "message = \"{}\", version = 1") \
  X(11, qzCASSessionRequestByTransientEvent, "rnwv_qz", "cas_session_request_transient_v1", Info, ((Text, tollbay_url), (Text, key), (Text, referer)), \
    "tollbay_url = \"{}\", key = \"{}\", referer = \"{}\"") \
  X(12, qzCASSessionRequestBySecretEvent, "rnwv_qz", "cas_session_request_secret_v1", Info, ((Text, tollbay_url), (Text, key), (Text, referer)), \
    "tollbay_url = \"{}\", key = \"{}\", referer = \"{}\"") \
  X(13, qzCASSessionRequestByCookieEvent, "rnwv_qz", "cas_session_request_cookie_v1", Info, ((Text, tollbay_url), (Text, key), (Text, referer)), \
    "tollbay_url = \"{}\", key = \"{}\", referer = \"{}\"") \
  X(14, qzCASSessionRequestByPasswordEvent, "rnwv_qz", "cas_session_request_password_v1", Info, ((Text, tollbay_url), (Text, key), (Text, referer)), \
    "tollbay_url = \"{}\", key = \"{}\", referer = \"{}\"") \
  X(15, qzCASSessionResponseByTransientEvent, "rnwv_qz", "cas_session_response_transient_v1", Info, ((Int32, rc), (Int32, http_code)), \
    "rc = {}, http_code = {}") \
  X(16, qzCASSessionResponseBySecretEvent, "rnwv_qz", "cas_session_response_secret_v1", Info, ((Int32, rc), (Int32, http_code)), \
    "rc = {}, http_code = {}") \
  X(17, qzCASSessionResponseByCookieEvent, "rnwv_qz", "cas_session_response_cookie_v1", Info, ((Int32, rc), (Int32, http_code)), \
    "rc = {}, http_code = {}") \
  X(18, qzCASSessionResponseByPasswordEvent, "rnwv_qz", "cas_session_response_password_v1", Info, ((Int32, rc), (Int32, http_code)), \
    "rc = {}, http_code = {}") \
  X(19, qzAuthRequestUrlFromRegistry, "rnwv_qz", "auth_request_url_from_registry_v1", Info, ((Text, tenant), (Text, service)), \
    "tenant = \"{}\", service = \"{}\"") \
  X(20, qzAuthUrlRetrievedFromRegistry, "rnwv_qz", "auth_url_retrieved_from_registry_v1", Info, ((Text, tenant), (Text, service), (Text, url)), \
    "tenant = \"{}\", service = \"{}\", url = \"{}\"") \
  X(21, qzAuthErrorFromRegistry, "rnwv_qz", "auth_error_from_registry_v1", Error, ((Text, tenant), (Text, service), (Int32, http_rc), (Text, error_message)), \
    "tenant = \"{}\", service = \"{}\", http_rc = {}, error_message = \"{}\"") \
  X(22, qzAuthNoResponseFromRegistry, "rnwv_qz", "auth_no_response_from_registry_v1", Error, ((Text, tenant), (Text, service), (Int32, zulhttpclient_rc)), \
    "tenant = \"{}\", service = \"{}\", zulhttpclient_rc = {}") \
  X(23, qzError, "rnwv_qz", "error_qz", Error, ((Text, message)), \
    "message = \"{}\", version = 1") \
  X(24, qzNodeAutoscaled, "rnwv_qz", "node_autoscaled", Info, ((Text, message), (Int32, index)), \
    "message = \"{}\", index = {}, version = 1") \
  X(25, qzNodeCreation, "rnwv_qz", "node_creation", Info, ((Text, message), (Int32, index), (Text, uid)), \
    "message = \"{}\", index = {}, uid = \"{}\", version = 1") \
  X(26, qzNodeDestruction, "rnwv_qz", "node_destruction", Info, ((Text, message), (Int32, index)), \
    "message = \"{}\", index = {}, version = 1") \
  X(27, qzSelectRequest_v1, "rnwv_qz", "select_request_v1", Info, ((Text, pool), (Text, id)), \
    "pool = \"{}\", id = \"{}\"") \
  X(28, qzSelectPending_v1, "rnwv_qz", "select_pending_v1", Info, ((Text, pool), (Text, id)), \
    "pool = \"{}\", id = \"{}\"") \
  X(29, qzSelectResolved_v2, "rnwv_qz", "select_resolved_v2", Info, ((Text, pool), (Text, id), (UInt64, index), (Text, hyp)), \
    "pool = \"{}\", id = \"{}\", index = {}, hyp = \"{}\"") \
  X(30, qzSelectUnresolved_v1, "rnwv_qz", "select_unresolved_v1", Warning, ((Text, pool), (Text, id), (Text, reason)), \
    "pool = \"{}\", id = \"{}\", reason = \"{}\"") \
  X(31, qzCloseIdRequest_v1, "rnwv_qz", "closeid_request_v1", Info, ((Text, pool), (Text, uniquename)), \
    "pool = \"{}\", uniquename = \"{}\"") \
  X(32, qzCloseIdForward_v1, "rnwv_qz", "closeid_forward_v1", Info, ((Text, pool), (Text, uniquename)), \
    "pool = \"{}\", uniquename = \"{}\"") \
  X(33, qzCloseIdResolved_v1, "rnwv_qz", "closeid_resolved_v1", Info, ((Text, pool), (Text, uniquename), (Int32, is_closed)), \
    "pool = \"{}\", uniquename = \"{}\", is_closed = {}") \
  X(34, selectTraceStart, "rnwv_qz", "trace_start_select_request_v1", Info, ((Text, traceid), (Text, parent_traceid), (Text, previous_traceid), (Text, poolname), (Text, uniquename)), \
    "traceid = \"{}\", parent_traceid = \"{}\", previous_traceid = \"{}\", poolname = \"{}\", uniquename = \"{}\"") \
  X(35, selectTraceInfoResolved, "rnwv_qz", "trace_info_select_resolved_v1", Info, ((Text, traceid), (Text, poolname), (Text, uniquename), (Text, hypervisorid), (Int32, index)), \
    "traceid = \"{}\", poolname = \"{}\", uniquename = \"{}\", hypervisorid = \"{}\", index = {}") \
  X(36, selectTraceInfoPending, "rnwv_qz", "trace_info_select_pending_v1", Info, ((Text, traceid), (Text, poolname), (Text, uniquename)), \
    "traceid = \"{}\", poolname = \"{}\", uniquename = \"{}\"") \
  X(37, qzSelectRefused, "rnwv_qz", "select_refused_v1", Debug, ((Text, parent_traceid), (Text, poolname), (Text, uniquename), (Text, hypervisorid), (Text, reason)), \
    "parent_traceid = \"{}\", poolname = \"{}\", uniquename = \"{}\", hypervisorid = \"{}\", reason = \"{}\"") \
  X(38, qzSelectAccepted, "rnwv_qz", "select_accepted_v1", Info, ((Text, parent_traceid), (Text, poolname), (Text, uniquename), (Text, hypervisorid)), \
    "parent_traceid = \"{}\", poolname = \"{}\", uniquename = \"{}\", hypervisorid = \"{}\"") \
  X(39, selectTraceWarning, "rnwv_qz", "trace_warning_select_unresolved_v1", Warning, ((Text, traceid), (Text, poolname), (Text, uniquename), (Text, reason)), \
    "traceid = \"{}\", poolname = \"{}\", uniquename = \"{}\", reason = \"{}\"") \
  X(40, selectTraceEnd, "rnwv_qz", "trace_end_select_request_v1", Info, ((Text, traceid), (Int32, rc)), \
    "traceid = \"{}\", rc = {}") \
  X(41, processTraceStart, "rnwv_qz", "trace_start_process_v1", Info, ((Text, traceid), (Text, parent_traceid), (Text, previous_traceid), (Text, executable), (Int32, pid_child), (Text, redirect_file), (Int32, flags), (Int32, is_boxed)), \
    "traceid = \"{}\", parent_traceid = \"{}\", previous_traceid = \"{}\", executable = \"{}\", pid_child = {}, redirect_file = \"{}\", flags = {}, is_boxed = {}") \
  X(42, processTraceEnd, "rnwv_qz", "trace_end_process_v1", Info, ((Text, traceid), (Int32, rc), (Int32, pid_child)), \
    "traceid = \"{}\", rc = {}, pid_child = {}") \
  X(43, qzProcessConnection, "rnwv_qz", "process_connection", Info, ((Text, uniquename)), \
    "uniquename = \"{}\"") \
  X(44, qzProcessDisconnection, "rnwv_qz", "process_disconnection", Info, ((Text, uniquename)), \
    "uniquename = \"{}\"") \
  X(45, qzSubscribe, "rnwv_qz", "subscribe", Info, ((Text, traceid), (Text, parent_traceid), (Text, previous_traceid), (Text, pool)), \
    "traceid = \"{}\", parent_traceid = \"{}\", previous_traceid = \"{}\", pool = \"{}\"") \
  X(46, qzUnsubscribe, "rnwv_qz", "unsubscribe", Info, ((Text, traceid), (Text, parent_traceid), (Text, previous_traceid), (Text, pool)), \
    "traceid = \"{}\", parent_traceid = \"{}\", previous_traceid = \"{}\", pool = \"{}\"") \
  X(47, qzHypervisorLinkRequest_v2, "rnwv_qz", "hypervisor_link_request_v2", Info, ((Text, from_host), (UInt32, from_port), (Text, to_host), (UInt32, to_port), (Text, message)), \
    "from_host = \"{}\", from_port = {}, to_host = \"{}\", to_port = {}, message = \"{}\"") \
  X(48, qzHypervisorLinkRepairRequest, "rnwv_qz", "hypervisor_link_repair_request", Info, ((Text, from_host), (UInt32, from_port), (Text, to_host), (UInt32, to_port), (Text, message)), \
    "from_host = \"{}\", from_port = {}, to_host = \"{}\", to_port = {}, message = \"{}\"") \
  X(49, qzHypervisorLinkSucceeded_v2, "rnwv_qz", "hypervisor_link_succeeded_v2", Info, ((Text, from_host), (UInt32, from_port), (Text, to_host), (UInt32, to_port), (Text, message)), \
    "from_host = \"{}\", from_port = {}, to_host = \"{}\", to_port = {}, message = \"{}\"") \
  X(50, qzHypervisorLinkFailed_v2, "rnwv_qz", "hypervisor_link_failed_v2", Warning, ((Text, from_host), (UInt32, from_port), (Text, to_host), (UInt32, to_port), (Text, message)), \
    "from_host = \"{}\", from_port = {}, to_host = \"{}\", to_port = {}, message = \"{}\"") \
  X(51, kvxProfiler, "rnwv_kvx", "profiler", Debug, ((Text, class), (Text, object), (Text, filepath), (Double, elapsed_time_ms), (Int32, rc)), \
    "class = \"{}\", object = \"{}\", filepath = \"{}\", elapsed_time_ms = {}, rc = {}, version = 1") \
  X(52, kvxTraceStart, "rnwv_kvx", "trace_start_v1", Info, ((Text, eventname), (Text, traceid), (Text, parent_traceid), (Text, previous_traceid), (Text, name), (Int32, callable_version)), \
    "eventname = \"{}\", traceid = \"{}\", parent_traceid = \"{}\", previous_traceid = \"{}\", name = \"{}\", callable_version = {}") \
  X(53, kvxTraceStart_v2, "rnwv_kvx", "trace_start_v2", Info, ((Text, eventname), (Text, traceid), (Text, parent_traceid), (Text, previous_traceid), (Text, name), (Int32, callable_version), (Text, kvxpool), (Text, qzpool), (Text, tenant), (Text, user)), \
    "eventname = \"{}\", traceid = \"{}\", parent_traceid = \"{}\", previous_traceid = \"{}\", name = \"{}\", callable_version = {}, kvxpool = \"{}\", qzpool = \"{}\", tenant = \"{}\", user = \"{}\"") \
  X(54, kvxTraceIOs, "rnwv_kvx", "trace_IOs", Info, ((Text, eventname), (Text, traceid), (Text, paramValue)), \
    "eventname = \"{}\", traceid = \"{}\", paramValue = \"{}\"") \
  X(55, kvxError, "rnwv_kvx", "error", Error, ((Text, type), (Text, message), (Int32, rc)), \
    "type = \"{}\", message = \"{}\", rc = {}, version = 1") \
  X(56, kvxInfo, "rnwv_kvx", "info", Info, ((Text, type), (Text, message), (Int32, rc)), \
    "type = \"{}\", message = \"{}\", rc = {}, version = 1") \
  X(57, kvxTraceCritical, "rnwv_kvx", "trace_critical_v1", Critical, ((Text, eventname), (Text, traceid), (Text, message)), \
    "eventname = \"{}\", traceid = \"{}\", message = \"{}\"") \
  X(58, kvxTraceError, "rnwv_kvx", "trace_error_v1", Error, ((Text, eventname), (Text, traceid), (Text, message)), \
    "eventname = \"{}\", traceid = \"{}\", message = \"{}\"") \
  X(59, kvxTraceWarning, "rnwv_kvx", "trace_warning_v1", Warning, ((Text, eventname), (Text, traceid), (Text, message)), \
    "eventname = \"{}\", traceid = \"{}\", message = \"{}\"") \
  X(60, kvxTraceInfo, "rnwv_kvx", "trace_info_v1", Info, ((Text, eventname), (Text, traceid), (Text, message)), \
    "eventname = \"{}\", traceid = \"{}\", message = \"{}\"") \
  X(61, kvxTraceDebug, "rnwv_kvx", "trace_debug_v1", Debug, ((Text, eventname), (Text, traceid), (Text, message)), \
    "eventname = \"{}\", traceid = \"{}\", message = \"{}\"") \
  X(62, kvxTraceEnd, "rnwv_kvx", "trace_end_v1", Info, ((Text, eventname), (Text, traceid), (Int32, rc)), \
    "eventname = \"{}\", traceid = \"{}\", rc = {}") \
  X(63, kvxTraceEndWarning, "rnwv_kvx", "trace_endW_v1", Warning, ((Text, eventname), (Text, traceid), (Int32, rc)), \
    "eventname = \"{}\", traceid = \"{}\", rc = {}") \
  X(64, kvxQueuingJobFetch, "rnwv_kvx_queuing", "job_fetch_v1", Info, ((Text, jobid), (Text, kvxpool), (Text, name), (Int32, callable_version), (Text, tenant)), \
    "jobid = \"{}\", kvxpool = \"{}\", name = \"{}\", callable_version = {}, tenant = \"{}\"") \
  X(65, kvxQueuingJobRun, "rnwv_kvx_queuing", "job_run_v1", Info, ((Text, jobid), (Text, nodeid)), \
    "jobid = \"{}\", nodeid = \"{}\"") \
  X(66, kvxQueuingJobAnswer, "rnwv_kvx_queuing", "job_answer_v1", Info, ((Text, jobid), (Int32, rc), (Text, reason)), \
    "jobid = \"{}\", rc = {}, reason = \"{}\"") \
  X(67, kvxQueuingJobAnswerWarning, "rnwv_kvx_queuing", "job_answerW_v1", Warning, ((Text, jobid), (Int32, rc), (Text, reason)), \
    "jobid = \"{}\", rc = {}, reason = \"{}\"") \
  X(68, kvxQueuingJobException, "rnwv_kvx_queuing", "job_exception_v1", Warning, ((Text, jobid), (Int32, rc), (Text, reason)), \
    "jobid = \"{}\", rc = {}, reason = \"{}\"") \
  X(69, kvxQueuingUserExit, "rnwv_kvx_queuing", "user_exit_v1", Info, ((Bytes, jobids), (Length, jobids_length), (Int32, rc), (Text, reason)), \
    "jobids = \"{}\", rc = {}, reason = \"{}\"") \
  X(70, kvxQueuingError, "rnwv_kvx_queuing", "error_v1", Error, ((Text, reason), (Text, stacktrace)), \
    "reason = \"{}\", stacktrace = \"{}\"") \
  X(71, kvxQueuingTenantPriorityPenaltyUp, "rnwv_kvx_queuing", "tenant_priority_penalty_up_v1", Info, ((Text, tenant), (Int32, priority_level)), \
    "tenant = \"{}\", priority_level = {}") \
  X(72, kvxQueuingTenantPriorityPenaltyDown, "rnwv_kvx_queuing", "tenant_priority_penalty_down_v1", Info, ((Text, tenant), (Int32, priority_level)), \
    "tenant = \"{}\", priority_level = {}") \
  X(73, queuingTraceStart, "rnwv_kvx_queuing", "trace_job_start_fetch", Info, ((Text, traceid), (Text, parent_traceid), (Text, previous_traceid), (Text, jobid), (Text, kvxpool), (Text, functionName), (Int32, version), (Text, tenantid)), \
    "traceid = \"{}\", parent_traceid = \"{}\", previous_traceid = \"{}\", jobid = \"{}\", kvxpool = \"{}\", functionName = \"{}\", version = {}, tenantid = \"{}\"") \
  X(74, queuingTraceJobRun, "rnwv_kvx_queuing", "trace_job_run", Info, ((Text, traceid), (Text, jobid), (Text, nodeid)), \
    "traceid = \"{}\", jobid = \"{}\", nodeid = \"{}\"") \
  X(75, queuingTraceJobAnswer, "rnwv_kvx_queuing", "trace_job_answer", Info, ((Text, traceid), (Text, jobid), (Int32, rc), (Text, reason)), \
    "traceid = \"{}\", jobid = \"{}\", rc = {}, reason = \"{}\"") \
  X(76, queuingTraceJobException, "rnwv_kvx_queuing", "trace_job_exception", Warning, ((Text, traceid), (Text, jobid), (Int32, rc), (Text, reason)), \
    "traceid = \"{}\", jobid = \"{}\", rc = {}, reason = \"{}\"") \
  X(77, queuingTraceEnd, "rnwv_kvx_queuing", "trace_job_end", Info, ((Text, traceid), (Text, jobid), (Int32, rc)), \
    "traceid = \"{}\", jobid = \"{}\", rc = {}") \
  X(78, kvxGraphTraceStart, "rnwv_kvx_graph", "trace_start", Info, ((Text, traceid), (Text, parent_traceid), (Text, previous_traceid), (Text, eventname), (Text, displayname), (Text, id), (Text, port)), \
    "traceid = \"{}\", parent_traceid = \"{}\", previous_traceid = \"{}\", eventname = \"{}\", displayname = \"{}\", id = \"{}\", port = \"{}\"") \
  X(79, kvxGraphTraceEnd, "rnwv_kvx_graph", "trace_end", Info, ((Text, traceid), (Text, eventname), (Text, port), (Int32, rc)), \
    "traceid = \"{}\", eventname = \"{}\", port = \"{}\", rc = {}") \
  X(80, zivudInvalidConfError, "rnwv_zivud", "invalid_conf_v1", Error, ((Text, message)), \
    "message = \"{}\"") \
  X(81, zivudInvalidUseError, "rnwv_zivud", "invalid_use_v1", Error, ((Text, message)), \
    "message = \"{}\"") \
  X(82, zivudInvalidArgsError, "rnwv_zivud", "invalid_args_v1", Error, ((Text, message)), \
    "message = \"{}\"") \
  X(83, zivudInitError, "rnwv_zivud", "init_v1", Error, ((Text, message)), \
    "message = \"{}\"") \
  X(84, zivudCallError, "rnwv_zivud", "call_e_v1", Error, ((Text, message)), \
    "message = \"{}\"") \
  X(85, zivudCallJavaError, "rnwv_zivud", "call_java_e_v1", Error, ((Text, message)), \
    "message = \"{}\"") \
  X(86, zivudCallInfo, "rnwv_zivud", "call_i_v1", Info, ((Text, message)), \
    "message = \"{}\"") \
  X(87, zivudCallJavaInfo, "rnwv_zivud", "call_java_i_v1", Info, ((Text, message)), \
    "message = \"{}\"") \
  X(88, usrCritical_v2, "rnwv_users", "critical_v2", Critical, ((Text, provider), (Text, eventname), (Text, message), (Text, tags)), \
    "provider = \"{}\", eventname = \"{}\", version = 2, message = \"{}\", tags = \"{}\"") \
  X(89, usrError_v2, "rnwv_users", "error_v2", Error, ((Text, provider), (Text, eventname), (Text, message), (Text, tags)), \
    "provider = \"{}\", eventname = \"{}\", version = 2, message = \"{}\", tags = \"{}\"") \
  X(90, usrWarning_v2, "rnwv_users", "warning_v2", Warning, ((Text, provider), (Text, eventname), (Text, message), (Text, tags)), \
    "provider = \"{}\", eventname = \"{}\", version = 2, message = \"{}\", tags = \"{}\"") \
  X(91, usrInfo_v2, "rnwv_users", "info_v2", Info, ((Text, provider), (Text, eventname), (Text, message), (Text, tags)), \
    "provider = \"{}\", eventname = \"{}\", version = 2, message = \"{}\", tags = \"{}\"") \
  X(92, usrDebug_v2, "rnwv_users", "debug_v2", Debug, ((Text, provider), (Text, eventname), (Text, message), (Text, tags)), \
    "provider = \"{}\", eventname = \"{}\", version = 2, message = \"{}\", tags = \"{}\"") \
  X(93, usrTraceStart, "rnwv_users", "trace_start", Info, ((Text, provider), (Text, eventname), (Flag, async), (Text, traceid), (Text, parent_traceid), (Text, previous_traceid), (Text, tags)), \
    "provider = \"{}\", eventname = \"{}\", async = \"{}\", version = 1, traceid = \"{}\", parent_traceid = \"{}\", previous_traceid = \"{}\", tags = \"{}\"") \
  X(94, usrTraceCritical, "rnwv_users", "trace_critical_v1", Critical, ((Text, provider), (Text, eventname), (Text, traceid), (Text, message), (Text, tags)), \
    "provider = \"{}\", eventname = \"{}\", traceid = \"{}\", message = \"{}\", tags = \"{}\"") \
  X(95, usrTraceError, "rnwv_users", "trace_error_v1", Error, ((Text, provider), (Text, eventname), (Text, traceid), (Text, message), (Text, tags)), \
    "provider = \"{}\", eventname = \"{}\", traceid = \"{}\", message = \"{}\", tags = \"{}\"") \
  X(96, usrTraceWarning, "rnwv_users", "trace_warning_v1", Warning, ((Text, provider), (Text, eventname), (Text, traceid), (Text, message), (Text, tags)), \
    "provider = \"{}\", eventname = \"{}\", traceid = \"{}\", message = \"{}\", tags = \"{}\"") \
  X(97, usrTraceInfo, "rnwv_users", "trace_info_v1", Info, ((Text, provider), (Text, eventname), (Text, traceid), (Text, message), (Text, tags)), \
    "provider = \"{}\", eventname = \"{}\", traceid = \"{}\", message = \"{}\", tags = \"{}\"") \
  X(98, usrTraceDebug, "rnwv_users", "trace_debug_v1", Debug, ((Text, provider), (Text, eventname), (Text, traceid), (Text, message), (Text, tags)), \
    "provider = \"{}\", eventname = \"{}\", traceid = \"{}\", message = \"{}\", tags = \"{}\"") \
  X(99, rnwvMetricInfo_v1, "rnwv_users", "metric_v1", Info, ((Text, provider), (Text, category), (Text, set), (Text, name), (Float, value), (Text, unit), (Text, period), (Text, tags)), \
    "provider = \"{}\", category = \"{}\", set = \"{}\", name = \"{}\", value = {}, unit = \"{}\", period = \"{}\", tags = \"{}\"") \
  X(100, usrTraceEnd_v2, "rnwv_users", "trace_end_v2", Info, ((Text, provider), (Text, eventname), (Flag, async), (Text, traceid), (Int32, rc), (Text, tags)), \
    "provider = \"{}\", eventname = \"{}\", async = \"{}\", traceid = \"{}\", rc = {}, tags = \"{}\"") \
  X(101, usrTraceEndWarning_v2, "rnwv_users", "trace_endW_v2", Warning, ((Text, provider), (Text, eventname), (Flag, async), (Text, traceid), (Int32, rc), (Text, tags)), \
    "provider = \"{}\", eventname = \"{}\", async = \"{}\", traceid = \"{}\", rc = {}, tags = \"{}\"")


#include <string_view>

#include "foundation/logging/QZLogProvider.h"

namespace QZ {

// Number of events, and of slots in every slot table.
inline constexpr std::size_t kEventCount = 102;

// Kind of one event argument; see the table's header comment.
enum class EventFieldType : std::uint8_t { Text, Int32, UInt32, UInt64, Double, Float, Flag, Bytes, Length };

// An aggregate that QZ_EVENT_FIELD_INFO fills by position, so the order of the members is part of
// that macro's contract. The name points to a string literal; copies are cheap and nothing has to
// be freed.
struct EventField {
  const char* name;  // name under which a logger node shows the value
  // Tells how to read the argument at this position of the call. Text and Bytes are both const
  // char*, and UInt64 and Length are both unsigned long long, so the signature alone cannot tell
  // them apart; this value does.
  EventFieldType type;
};

// One row of the catalogue.
struct EventInfo {
  // Equals the row's index as long as the rows stay in order, so kEventCatalogue[slot] leads
  // straight from a number to its row. Only 0 to 101 are valid; check a slot from elsewhere before
  // indexing with it.
  int slot;
  // Spelled from the entry column by #, and not derivable from the event name: slot 34 is
  // selectTraceStart here and trace_start_select_request_v1 in event.
  const char* entryPoint;  // emitter name and exported symbol name
  const char* provider;    // "rnwv_qz", ...
  const char* event;       // event name within the provider
  // Joined at compile time by placing the literals side by side, "rnwv_kvx" ":" "error" for slot
  // 55, so provider and event must be string literals in the row and not named constants. The
  // provider part is needed because event names repeat: trace_error_v1 is slot 58 under rnwv_kvx
  // and slot 95 under rnwv_users.
  const char* key;         // provider + ":" + event
  // The level word of the row is put behind LogLevel::, so it has to be spelled exactly like one
  // of that enum's members.
  LogLevel level;
  // Points to the kFields_ array of the same entry. That array has static storage, so the pointer
  // stays valid for the whole run.
  const EventField* fields;  // arguments in call order
  // Counts Length entries as well, so it can exceed the number of places in line, 4 against 3 for
  // slot 69. The array has no end marker, so a walk over fields must stop at this count.
  std::size_t fieldCount;
  // Constant parts such as version = 1 are plain text here and match no argument. Slot 24 has two
  // places, for message and index, and then the fixed version.
  const char* line;  // logger-node line text, one "{}" per written field
};

namespace eventcatalogue {
// Rows differ in their number of fields, so EventInfo can hold only a pointer, and each row first
// gets a named array to point to. Slot 3 gives kFields_qzHypervisorCreation_v2 with the entries
// {"message", Text} and {"build_rev", Int32}. Being inline, each array is one object shared by all
// sources that include the header.
#define QZ_X(slot, entry, prov, ev, lvl, fields, line) \
  inline constexpr EventField kFields_##entry[] = {QZ_EVENT_MAP(QZ_EVENT_FIELD_INFO, fields)};
// Must come before kEventCatalogue, which takes the address and the size of these arrays. QZ_X is
// undefined right after because it gets another body twice more below, and redefining a macro with
// a different body is an error.
QZ_EVENT_CATALOGUE(QZ_X)
#undef QZ_X
}  // namespace eventcatalogue

// The catalogue, indexed by slot.
inline constexpr EventInfo kEventCatalogue[kEventCount] = {
#define QZ_X(slot, entry, prov, ev, lvl, fields, line)                                        \
  EventInfo{slot, #entry, prov, ev, prov ":" ev, LogLevel::lvl, eventcatalogue::kFields_##entry, \
            sizeof(eventcatalogue::kFields_##entry) / sizeof(EventField), line},
    QZ_EVENT_CATALOGUE(QZ_X)
#undef QZ_X
};

// The row whose key ("provider:event") or entry-point name is given; null when none.
const EventInfo* FindEventByKey(std::string_view key);
// Takes the bare entry name, not the key: "qzNodeCreation" finds slot 25, whereas
// "rnwv_qz:node_creation" is found only by FindEventByKey. Version suffixes belong to the name, so
// "qzSelectRequest" without its _v1 gives null.
const EventInfo* FindEventByEntryPoint(std::string_view entryPoint);

// Compile-time view of one slot: the plain function type of its entry point
// (the slot's signature) and its entry-point name.
template <std::size_t Slot>
struct EventTraits;

// Function is a function type, not a pointer, so a variable that holds an entry point is declared
// as Function*. EventTraits<3>::Function is void(const char*, int), and EventTraits<69>::Function
// is void(const char*, unsigned long long, int, const char*). It comes from the same field list as
// the kFields_ arrays, so signature and field descriptions change together. The primary template
// has no body, so a slot without a row, such as EventTraits<102>, stops the build when its members
// are used.
#define QZ_X(slot, entry, prov, ev, lvl, fields, line)          \
  template <>                                                   \
  struct EventTraits<slot> {                                    \
    using Function = void(QZ_EVENT_MAP(QZ_EVENT_FIELD_TYPE, fields)); \
    static constexpr const char* kEntryPoint = #entry;      \
    static constexpr LogLevel kLevel = LogLevel::lvl;       \
  };
// Explicit specialisations have to be declared before anything uses them, so code that names
// EventTraits<slot> belongs after this expansion. The slot is a template argument here and must
// therefore be a constant expression.
QZ_EVENT_CATALOGUE(QZ_X)
#undef QZ_X

}  // namespace QZ
