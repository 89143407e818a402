# tolvane_guide_video(<target> <output.mp4>): a custom target that makes a
# 3-second guide video (320x240 test pattern at 25 frames a second, H.264,
# with a 440 Hz AAC tone) with ffmpeg, and TOLVANE_GUIDE_VIDEO naming it for
# every later folder (the local platform serves it, the playback tests play it).
find_program(TOLVANE_FFMPEG ffmpeg REQUIRED)

function(tolvane_guide_video target output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${TOLVANE_FFMPEG} -hide_banner -loglevel error -y
            -f lavfi -i testsrc=size=320x240:rate=25:duration=3
            -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3
            -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest -movflags +faststart
            -fflags +bitexact ${output}
    COMMENT "Making the 3-second guide video"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${output})
  set(TOLVANE_GUIDE_VIDEO ${output} CACHE INTERNAL "The 3-second guide video")
  set(TOLVANE_GUIDE_VIDEO_TARGET ${target} CACHE INTERNAL "Makes the guide video")
endfunction()
