# The hub's sources by folder, named once for the service's build and for the fuzz targets, which compile parts of
# them on their own. Paths are relative to src/service.
set(quorvan_hub_root_sources hub/fatal_error.cpp hub/service_events.cpp hub/utf8.cpp)
set(quorvan_hub_composition_sources hub/hub.cpp)
set(quorvan_hub_http_sources
  hub/http/admission.cpp
  hub/http/asio_io.cpp
  hub/http/deadlines.cpp
  hub/http/http1_connection.cpp
  hub/http/http1_request_parser.cpp
  hub/http/http1_response.cpp
  hub/http/http2_connection.cpp
  hub/http/http2_session.cpp
  hub/http/http_date.cpp
  hub/http/listener.cpp
  hub/http/reply.cpp
  hub/http/request_head.cpp
  hub/http/runtime.cpp
  hub/http/transport.cpp)
# The routes' decision and the start body. request_handling.cpp is compiled per build of the allowed digest and
# the trusted origins, beside verification.cpp.
set(quorvan_hub_api_sources
  hub/api/blocking_work.cpp
  hub/api/content_type_gate.cpp
  hub/api/route_table.cpp
  hub/api/start_params.cpp
  hub/api/status_document.cpp)
set(quorvan_hub_per_build_sources hub/api/request_handling.cpp hub/supervision/verification.cpp)
set(quorvan_hub_supervision_sources
  hub/supervision/child_control.cpp
  hub/supervision/child_record_store.cpp
  hub/supervision/log_buffer.cpp
  hub/supervision/output_capture.cpp)
# What the platform layer shares between its two implementations.
set(quorvan_os_portable_sources os/event_text.cpp)
