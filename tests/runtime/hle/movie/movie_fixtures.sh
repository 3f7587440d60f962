#!/bin/sh
# Test movies made from FFmpeg's own generators (testsrc and sine), with
# their references from the ffmpeg and ffprobe programs: every packet of
# every stream with its hash (JSON), the decoded video as raw NV12 frames
# and the decoded audio as raw 32-bit float samples.
#   movie_fixtures.sh OUTDIR
set -eu
out=$1
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -v error -y "$@"; }
vp9="-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 15"

# VP9 and Vorbis, two seconds: the main movie, also used as the opening.
ff -f lavfi -i testsrc=size=96x64:rate=30:duration=2 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 \
   -ac 2 $vp9 -pix_fmt yuv420p -c:a libvorbis vp9_vorbis.webm
# VP8 and Opus at 30000/1001 frames a second.
ff -f lavfi -i testsrc=size=64x48:rate=30000/1001:duration=1 -f lavfi -i sine=frequency=300:sample_rate=48000:duration=1 \
   -c:v libvpx -g 10 -c:a libopus vp8_opus.webm
# An odd frame size, a frame form that needs converting, H.264, and a movie under a second.
ff -f lavfi -i testsrc=size=85x49:rate=30:duration=0.5 $vp9 -pix_fmt yuv420p odd.webm
ff -f lavfi -i testsrc=size=64x48:rate=30:duration=0.5 $vp9 -pix_fmt yuv444p yuv444.webm
ff -f lavfi -i testsrc=size=64x48:rate=30:duration=0.5 -c:v libx264 -preset ultrafast -pix_fmt yuv420p h264.mkv
ff -f lavfi -i testsrc=size=64x48:rate=30:duration=0.9 $vp9 -pix_fmt yuv420p short.webm
# Six Vorbis channels, each its own tone and level.
ff -f lavfi -i "aevalsrc=exprs=0.1*sin(2*PI*100*t)|0.2*sin(2*PI*200*t)|0.3*sin(2*PI*300*t)|0.4*sin(2*PI*400*t)|0.5*sin(2*PI*500*t)|0.6*sin(2*PI*600*t):channel_layout=5.1:sample_rate=48000:duration=1" \
   -c:a libvorbis vorbis51.webm

for m in vp9_vorbis.webm vp8_opus.webm odd.webm yuv444.webm h264.mkv short.webm vorbis51.webm; do
  ffprobe -v error -show_format -show_streams -show_packets -show_data_hash CRC32 -of json "$m" > "$m.json"
done
for m in vp9_vorbis.webm odd.webm yuv444.webm h264.mkv; do
  ff -i "$m" -map 0:v:0 -fps_mode passthrough -sws_flags bilinear -pix_fmt nv12 -f rawvideo "$m.nv12"
done
for m in vp9_vorbis.webm vorbis51.webm; do
  ff -i "$m" -map 0:a:0 -c:a pcm_f32le -f f32le "$m.f32"
done
