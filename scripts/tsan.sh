#!/usr/bin/env bash
# Runs the suites that exercise threads (actors, queues, transfers, stores
# shared between processes) under ThreadSanitizer. Each executable gets a
# generous time limit, so a hang fails the run instead of stalling it.
set -euo pipefail
cd "$(dirname "$0")/.."

suites=(
  unit_HostKit_Dispatch_test
  integration_HostKit_HttpSession_test
  unit_TolvaneCore_URLTaskRunner_test
  unit_TolvaneCore_FileIO_test
  unit_TolvaneCore_GuideScreen_test
  unit_TolvaneCore_GuideDownloader_test
  unit_TolvaneCore_CheckAgainHandler_test
  unit_TolvaneCore_QuestionnaireOutbox_test
  unit_TolvaneCore_SessionNotesOutbox_test
  unit_TolvaneCore_RecorderSession_test
  unit_TolvaneCore_RecorderSessionFeedback_test
  unit_TolvaneCore_UploadQueue_test
  unit_TolvaneCore_SharedStateStore_test
  integration_TolvaneCore_RecorderSession_test
  integration_TolvaneCore_RecorderSessionSend_test
  unit_TolvaneMacCore_FramingSync_test
  unit_TolvaneMacCapture_CaptureTargetResolver_test
  unit_TolvaneMacCapture_MacRecordingWriter_test
  unit_TolvaneMacPlatform_GameStore_test
  unit_TolvaneMacPlatform_VerifiedDownload_test
)

cmake --preset tsan >/dev/null
cmake --build --preset tsan --target "${suites[@]}" -- -j"$(nproc)"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
failed=0
for suite in "${suites[@]}"; do
  if timeout 300 "build/tsan/tests/$suite" --gtest_brief=1 >"build/tsan/$suite.log" 2>&1; then
    echo "tsan: $suite passed"
  else
    echo "tsan: $suite FAILED"; tail -n 40 "build/tsan/$suite.log"; failed=1
  fi
done
exit "$failed"
