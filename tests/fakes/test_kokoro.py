"""Self-test of the Kokoro-FastAPI stand-in: speech, downloads, streaming,
fault injection and held requests over real HTTP.
"""

import hashlib
import http.client
import threading
import time
import unittest

from selftest_helpers import StandIn

def mp3_frames(data):
    """(frame count, seconds) of the MPEG audio after an ID3v2 tag, read by
    walking the frame headers (MPEG-1 and MPEG-2 Layer III)."""
    pos = 0
    if data.startswith(b"ID3"):
        size = 0
        for b in data[6:10]:
            size = (size << 7) | b
        pos = 10 + size
    rates = {3: (44100, 48000, 32000), 2: (22050, 24000, 16000)}
    kbps = {3: (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320),
            2: (0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160)}
    frames, seconds = 0, 0.0
    while pos + 4 <= len(data):
        h = int.from_bytes(data[pos:pos + 4], "big")
        if h >> 21 != 0x7FF or (h >> 17) & 3 != 1:
            raise AssertionError(f"no Layer III frame at byte {pos}")
        version = (h >> 19) & 3
        rate = rates[version][(h >> 10) & 3]
        bitrate = kbps[version][(h >> 12) & 15] * 1000
        samples = 1152 if version == 3 else 576
        pos += samples // 8 * bitrate // rate + ((h >> 9) & 1)
        frames += 1
        seconds += samples / rate
    return frames, seconds


class KokoroTest(unittest.TestCase):
    BODY = {"input": "Hello there. Chapter one.", "model": "kokoro", "response_format": "mp3",
            "return_download_link": True, "speed": 1.5, "stream": False, "voice": "af_bella"}

    @classmethod
    def setUpClass(cls):
        cls.tts = StandIn("kokoro.py")

    @classmethod
    def tearDownClass(cls):
        cls.tts.stop()

    def setUp(self):
        self.tts.admin_json("/_admin/faults", [])
        self.tts.admin_json("/_admin/reset", {})

    def speech(self, body=None, conn=None):
        return self.tts.request("POST", "/v1/audio/speech", body or self.BODY,
                                {"Content-Type": "application/json"}, conn)

    def test_speech_with_download_link(self):
        status, headers, audio = self.speech()
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "audio/mpeg")
        self.assertTrue(audio.startswith(b"ID3"))
        self.assertIn(b"input\x00Hello there. Chapter one.", audio)
        self.assertIn(b"voice\x00af_bella", audio)
        frames, seconds = mp3_frames(audio)
        self.assertGreater(frames, 10)
        self.assertTrue(0.5 < seconds < 5, seconds)
        path = headers["x-download-path"]
        self.assertTrue(path.startswith("/v1/download/"))
        status, headers, downloaded = self.tts.get(path)
        self.assertEqual((status, headers["content-type"]), (200, "audio/mpeg"))
        self.assertEqual(headers["content-length"], str(len(audio)))
        self.assertEqual(downloaded, audio)
        self.assertEqual(self.tts.get("/v1/download/nothing.mp3")[0], 404)
        sent = self.tts.admin_json("/_admin/requests")
        self.assertEqual(sent[0]["body"], self.BODY)
        self.assertEqual(sent[0]["headers"]["content-type"], "application/json")
        self.assertEqual([r["path"] for r in sent], ["/v1/audio/speech", path, "/v1/download/nothing.mp3"])

    def test_audio_follows_text_and_speed(self):
        a = self.speech()[2]
        self.assertEqual(self.speech()[2], a)  # deterministic
        long_text = self.speech(dict(self.BODY, input="Another sentence to read. " * 20))[2]
        self.assertGreater(mp3_frames(long_text)[1], 3 * mp3_frames(a)[1])
        slow = self.speech(dict(self.BODY, speed=0.75))[2]
        self.assertIn(b"speed\x000.75", slow)
        self.assertGreater(mp3_frames(slow)[1], 1.5 * mp3_frames(a)[1])
        wav = self.speech(dict(self.BODY, response_format="wav"))
        self.assertEqual(wav[1]["content-type"], "audio/wav")
        self.assertTrue(wav[2].startswith(b"RIFF") and b"WAVE" in wav[2][:12])
        self.assertIn(b'"input": "Hello there. Chapter one."', wav[2])
        self.assertGreater(len(wav[2]), 22050)  # more than half a second of samples

    def test_streaming(self):
        whole = self.speech()[2]
        status, headers, streamed = self.speech(dict(self.BODY, stream=True))
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        self.assertNotIn("content-length", headers)
        self.assertEqual(streamed, whole)
        self.assertIn("x-download-path", headers)

    def test_bad_bodies(self):
        for body in (b"not json", b"[]", {"voice": "af_bella"}, dict(self.BODY, speed=0),
                     dict(self.BODY, response_format="ogg")):
            with self.subTest(body=body):
                self.assertEqual(self.speech(body)[0], 422)

    def test_faults(self):
        self.tts.admin_json("/_admin/faults", [
            {"path": "^/v1/audio/speech$", "times": 1, "status": 500, "body": "boom"},
            {"path": "^/v1/audio/speech$", "times": 1, "drop": True},
            {"path": "^/v1/audio/speech$", "times": 1, "download_path": "/v1/download/"},
            {"path": "^/v1/audio/speech$", "times": 1, "download_path": None},
            {"path": "^/v1/download/", "times": 1, "truncate": True},
            {"path": "^/v1/download/", "times": 1, "delay": 0.2, "chunk_size": 100},
            {"path": "^/v1/download/", "times": 1, "chunked": True},
            {"path": "^/v1/download/", "times": 1, "chunked": True, "truncate": True},
        ])
        self.assertEqual(self.speech()[::2], (500, b"boom"))
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.speech()
        self.assertEqual(self.speech()[1]["x-download-path"], "/v1/download/")
        self.assertNotIn("x-download-path", self.speech()[1])
        status, headers, audio = self.speech()
        path = headers["x-download-path"]
        with self.assertRaises(http.client.IncompleteRead):
            self.tts.get(path)
        start = time.monotonic()
        self.assertEqual(self.tts.get(path)[2], audio)
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        status, headers, chunked = self.tts.get(path)
        self.assertEqual((headers.get("transfer-encoding"), chunked), ("chunked", audio))
        self.assertNotIn("content-length", headers)
        with self.assertRaises(http.client.IncompleteRead):
            self.tts.get(path)
        self.assertEqual(self.tts.get(path)[2], audio)
        stats = self.tts.admin_json("/_admin/stats")
        self.assertEqual(stats["paths"]["/v1/audio/speech"], 5)
        self.assertEqual(len(self.tts.admin_json("/_admin/requests")), 10)

    def test_hold_until_released(self):
        self.tts.admin_json("/_admin/faults", [{"path": "^/v1/audio/speech$", "hold": True}])
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.speech()[0]))
                   for _ in range(3)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 10
        while self.tts.admin_json("/_admin/held")["held"] < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.tts.admin_json("/_admin/held")["held"], 3)
        self.assertEqual(results, [])
        self.assertEqual(self.tts.admin_json("/_admin/release", {})["released"], 3)
        for t in threads:
            t.join(10)
        self.assertEqual(results, [200, 200, 200])
        # Replacing the rules lets held requests go too.
        t = threading.Thread(target=lambda: results.append(self.speech()[0]))
        t.start()
        while self.tts.admin_json("/_admin/held")["held"] < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.tts.admin_json("/_admin/faults", [])
        t.join(10)
        self.assertEqual(results, [200] * 4)

    def test_padded_download_and_deleted_files(self):
        size = 3 << 20
        self.tts.admin_json("/_admin/faults", [{"path": "^/v1/audio/speech$", "pad_to": size}])
        audio = self.speech()[2]
        path = self.speech()[1]["x-download-path"]
        name = path.rsplit("/", 1)[1]
        status, headers, data = self.tts.get(path)
        self.assertEqual((status, headers["content-length"], len(data)), (200, str(size), size))
        self.assertTrue(data.startswith(audio))
        self.assertGreater(mp3_frames(data)[1], 300)  # 3 MiB at 64 kbit/s: minutes
        info = self.tts.admin_json("/_admin/files/" + name)
        self.assertEqual(info, {"size": size, "sha256": hashlib.sha256(data).hexdigest()})
        self.assertEqual(self.tts.request("DELETE", "/_admin/files/" + name)[0], 200)
        self.assertEqual(self.tts.get(path)[0], 404)
        self.assertEqual(self.tts.request("DELETE", "/_admin/files/" + name)[0], 404)
        other = self.speech()[1]["x-download-path"]
        self.assertEqual(self.tts.request("DELETE", "/_admin/files")[0], 200)
        self.assertEqual(self.tts.get(other)[0], 404)

    def test_reset_forgets_files_and_requests(self):
        path = self.speech()[1]["x-download-path"]
        self.tts.admin_json("/_admin/reset", {})
        self.assertEqual(self.tts.admin_json("/_admin/requests"), [])
        self.assertEqual(self.tts.get(path)[0], 404)

    def test_voices(self):
        voices = self.tts.admin_json("/v1/audio/voices")["voices"]
        self.assertEqual(len(voices), 51)
        self.assertIn("af_bella", voices)


if __name__ == "__main__":
    unittest.main()
