#!/usr/bin/env python3
"""Stand-in for a Kokoro-FastAPI text-to-speech server on a loopback port.

POST /v1/audio/speech speaks the input text for real, with espeak-ng, and
encodes it as MP3 with lame (or keeps it as WAV); an ID3 tag in front of the
audio carries the input text, voice and speed, so a test can tell what was
sent. With "return_download_link" the reply names the stored file in
"X-Download-Path" and GET /v1/download/<file> serves it. Every request is
recorded (GET /_admin/requests). See README.md.
"""

import hashlib
import json
import math
import re
import shutil
import struct
import subprocess
import threading

import fake_http

VOICES = (
    "af_alloy", "af_aoede", "af_bella", "af_heart", "af_jadzia", "af_jessica", "af_kore",
    "af_nicole", "af_nova", "af_river", "af_sarah", "af_sky", "am_adam", "am_echo", "am_eric",
    "am_fenrir", "am_liam", "am_michael", "am_onyx", "am_puck", "bf_alice", "bf_emma", "bf_lily",
    "bm_daniel", "bm_fable", "bm_george", "bm_lewis", "ef_dora", "em_alex", "ff_siwis",
    "hf_alpha", "hf_beta", "hm_omega", "hm_psi", "if_sara", "im_nicola", "jf_alpha",
    "jf_gongitsune", "jf_nezumi", "jf_tebukuro", "jm_kumo", "pf_dora", "pm_alex", "zf_xiaobei",
    "zf_xiaoni", "zf_xiaoxiao", "zf_xiaoyi", "zm_yunjian", "zm_yunxi", "zm_yunxia", "zm_yunyang")
FORMATS = {"mp3": "audio/mpeg", "wav": "audio/wav"}
# Kokoro's voice names start with a language letter and a sex letter.
LANGUAGES = {"a": "en-us", "b": "en-gb", "e": "es", "f": "fr-fr", "h": "hi", "i": "it",
             "j": "ja", "p": "pt-br", "z": "cmn"}
BASE_WPM = 175  # espeak-ng's words a minute at speed 1.0
SAMPLE_RATE = 22050  # espeak-ng's output
LAME_ARGS = ["-b", "64", "-m", "m", "-t"]  # 64 kbit/s CBR mono, no Xing tag: frames only
PIECE = 4096  # bytes a piece when a body is streamed


class SynthesisError(Exception):
    pass


def synchsafe(n):
    return bytes(((n >> s) & 0x7F) for s in (21, 14, 7, 0))


def id3_txxx(description, value):
    data = b"\x03" + description.encode() + b"\x00" + value.encode("utf-8")
    return b"TXXX" + synchsafe(len(data)) + b"\x00\x00" + data


def speed_text(speed):
    return repr(float(speed))


def id3_tag(text, voice, speed):
    """An ID3v2.4 tag whose TXXX frames "input", "voice" and "speed" hold the
    request's values."""
    frames = id3_txxx("input", text) + id3_txxx("voice", voice) + \
        id3_txxx("speed", speed_text(speed))
    return b"ID3\x04\x00\x00" + synchsafe(len(frames)) + frames


def espeak_voice(voice):
    lang = LANGUAGES.get(voice[:1], "en-us")
    return lang + ("+f3" if voice[1:2] == "f" else "+m3")


def run(argv, data):
    if shutil.which(argv[0]) is None:
        raise SynthesisError(f"{argv[0]} is not installed")
    p = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       check=False)
    if p.returncode != 0:
        raise SynthesisError(f"{argv[0]} failed: {p.stderr.decode(errors='replace').strip()}")
    return p.stdout


def speak_pcm(text, voice, speed):
    """Signed 16-bit mono samples at SAMPLE_RATE of the text spoken by espeak-ng."""
    wpm = str(max(80, min(800, round(BASE_WPM * speed))))
    wav = run(["espeak-ng", "-v", espeak_voice(voice), "-s", wpm, "--stdin", "--stdout"],
              text.encode("utf-8"))
    at = wav.find(b"data", 12)
    if not wav.startswith(b"RIFF") or at < 0:
        raise SynthesisError("espeak-ng wrote no WAV data")
    return wav[at + 8:]


def encode_mp3(pcm):
    return run(["lame", "--quiet", "-r", "-s", str(SAMPLE_RATE / 1000), "--bitwidth", "16",
                "--signed", "--little-endian"] + LAME_ARGS + ["-", "-"], pcm)


def wav_file(pcm, text, voice, speed):
    """RIFF/WAVE of the samples, with a "qtts" chunk holding the request's
    values as JSON."""
    meta = json.dumps({"input": text, "voice": voice, "speed": float(speed)},
                      ensure_ascii=False).encode()
    if len(meta) % 2:
        meta += b" "
    fmt = struct.pack("<HHIIHH", 1, 1, SAMPLE_RATE, SAMPLE_RATE * 2, 2, 16)
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt +
            b"qtts" + struct.pack("<I", len(meta)) + meta +
            b"data" + struct.pack("<I", len(pcm)) + pcm)
    return b"RIFF" + struct.pack("<I", len(body)) + body


_made = {}
_made_lock = threading.Lock()
MADE_KEEP = 32


def synthesise(fmt, text, voice, speed):
    """The audio; the same request again is answered from the last few made
    (the output is the same), so repeated requests cost no synthesis."""
    key = (fmt, text, voice, float(speed))
    with _made_lock:
        if key in _made:
            return _made[key]
    pcm = speak_pcm(text, voice, speed)
    if fmt == "wav":
        audio = wav_file(pcm, text, voice, speed)
    else:
        audio = id3_tag(text, voice, speed) + encode_mp3(pcm)
    with _made_lock:
        if len(_made) >= MADE_KEEP:
            _made.pop(next(iter(_made)))
        _made[key] = audio
    return audio


_silence = None
_silence_lock = threading.Lock()


def silence():
    """A second of silence in the stand-in's MP3 form, made once."""
    global _silence
    with _silence_lock:
        if _silence is None:
            _silence = encode_mp3(bytes(2 * SAMPLE_RATE))
        return _silence


class Padded:
    """A stored file of `size` bytes: the audio, then silent frames. It is
    never held whole; pieces() makes it as it is sent."""

    def __init__(self, audio, size):
        self.audio, self.size = audio, max(size, len(audio))

    def __len__(self):
        return self.size

    def pieces(self):
        yield self.audio
        left = self.size - len(self.audio)
        block = silence() * max(1, (1 << 20) // len(silence()))
        while left > 0:
            piece = block[:left]
            left -= len(piece)
            yield piece

    def sha256(self):
        h = hashlib.sha256()
        for piece in self.pieces():
            h.update(piece)
        return h.hexdigest()


def detail(message, status=422):
    return fake_http.json_response({"detail": message}, status)


class Kokoro(fake_http.App):
    name = "kokoro"

    def __init__(self, config):
        super().__init__(config)
        self.strict_voices = bool(config.get("strict_voices", False))
        self._lock = threading.Lock()
        self._requests = []
        self._files = {}
        self._seq = 0

    def reset(self):
        super().reset()
        with self._lock:
            self._requests, self._files, self._seq = [], {}, 0

    def admin(self, req):
        resp = super().admin(req)
        if resp is not None:
            return resp
        if req.path == "/_admin/requests" and req.method == "GET":
            with self._lock:
                return fake_http.json_response(list(self._requests))
        if req.path == "/_admin/files" and req.method == "GET":
            with self._lock:
                return fake_http.json_response({k: len(v) for k, v in self._files.items()})
        if req.path == "/_admin/files" and req.method == "DELETE":
            with self._lock:
                n = len(self._files)
                self._files = {}
            return fake_http.json_response({"deleted": n})
        if req.path.startswith("/_admin/files/"):
            name = req.path[len("/_admin/files/"):]
            with self._lock:
                audio = self._files.get(name)
                if audio is not None and req.method == "DELETE":
                    del self._files[name]
            if audio is None:
                return detail("File not found", 404)
            if req.method == "DELETE":
                return fake_http.json_response({"deleted": 1})
            digest = audio.sha256() if isinstance(audio, Padded) else \
                hashlib.sha256(audio).hexdigest()
            return fake_http.json_response({"size": len(audio), "sha256": digest})
        return None

    def observe(self, req):
        raw = req.body.decode("utf-8", "replace")
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        entry = {"method": req.method, "path": req.target,
                 "headers": {k.lower(): v for k, v in req.headers.items()},
                 "body": body, "raw": raw}
        with self._lock:
            self._requests.append(entry)

    def handle(self, req, rule):
        if req.path == "/v1/audio/speech":
            if req.method != "POST":
                return detail("Method Not Allowed", 405)
            return self.speech(req, rule)
        if req.path.startswith("/v1/download/"):
            if req.method not in ("GET", "HEAD"):
                return detail("Method Not Allowed", 405)
            return self.download(req.path[len("/v1/download/"):], rule)
        if req.path == "/v1/audio/voices" and req.method in ("GET", "HEAD"):
            return fake_http.json_response({"voices": list(VOICES)})
        return detail("Not Found", 404)

    def speech(self, req, rule):
        try:
            body = req.json()
        except (ValueError, UnicodeDecodeError):
            return detail("request body is not valid JSON")
        if not isinstance(body, dict):
            return detail("request body must be a JSON object")
        text = body.get("input")
        voice = body.get("voice", "af_heart")
        fmt = body.get("response_format", "mp3")
        speed = body.get("speed", 1.0)
        stream = body.get("stream", True)
        link = body.get("return_download_link", False)
        if not isinstance(text, str) or not text.strip():
            return detail("\"input\" must be a non-empty string")
        if not isinstance(voice, str) or not voice:
            return detail("\"voice\" must be a non-empty string")
        if self.strict_voices and voice not in VOICES:
            return fake_http.json_response(
                {"detail": {"error": "validation_error", "message": f"Voice not found: {voice}"}},
                400)
        if isinstance(speed, bool) or not isinstance(speed, (int, float)) or \
                not math.isfinite(speed) or speed <= 0:
            return detail("\"speed\" must be a positive number")
        if fmt not in FORMATS:
            return detail(f"unsupported response_format {fmt!r}; the stand-in speaks mp3 and wav")
        if not isinstance(stream, bool) or not isinstance(link, bool):
            return detail("\"stream\" and \"return_download_link\" must be booleans")

        try:
            audio = synthesise(fmt, text, voice, speed)
        except SynthesisError as e:
            return detail(str(e), 500)
        headers = [("Content-Disposition", f"attachment; filename=speech.{fmt}")]
        if link:
            stored = audio
            if rule and rule.get("pad_to"):
                stored = Padded(audio, int(rule["pad_to"]))
            with self._lock:
                self._seq += 1
                digest = hashlib.sha256(audio).hexdigest()[:12]
                filename = f"speech-{self._seq:04d}-{digest}.{fmt}"
                self._files[filename] = stored
            value = f"/v1/download/{filename}"
            if rule and "download_path" in rule:
                value = rule["download_path"]
            if value is not None:
                headers.append(("X-Download-Path", value))
        if stream:
            chunks = [audio[i:i + PIECE] for i in range(0, len(audio), PIECE)]
            return fake_http.Response(200, b"", FORMATS[fmt], headers, chunks=chunks)
        return fake_http.Response(200, audio, FORMATS[fmt], headers)

    def download(self, filename, rule):
        if not re.fullmatch(r"[A-Za-z0-9._-]+", filename):
            return detail("File not found", 404)
        with self._lock:
            audio = self._files.get(filename)
        if audio is None:
            return detail("File not found", 404)
        ctype = FORMATS.get(filename.rsplit(".", 1)[-1], "application/octet-stream")
        headers = [("Content-Disposition", f"attachment; filename={filename}")]
        if rule and rule.get("chunked"):
            pieces = audio.pieces() if isinstance(audio, Padded) else \
                (audio[i:i + PIECE] for i in range(0, len(audio), PIECE))
            return fake_http.Response(200, b"", ctype, headers, chunks=pieces)
        if isinstance(audio, Padded):
            return fake_http.Response(200, b"", ctype, headers, stream=audio.pieces(),
                                      length=len(audio))
        return fake_http.Response(200, audio, ctype, headers)


def main():
    p = fake_http.common_args(__doc__.splitlines()[0])
    args = p.parse_args()
    config = fake_http.load_config(args.config)
    try:
        app = Kokoro(config)
    except (ValueError, re.error) as e:
        raise SystemExit(f"kokoro: bad configuration: {e}")
    app.verbose = args.verbose
    fake_http.serve(app, args.port)


if __name__ == "__main__":
    main()
