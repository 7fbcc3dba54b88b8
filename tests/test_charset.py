"""Decoding a reply body by the charset of its Content-Type, as the WHATWG
Encoding Standard decodes: labels, byte order marks and each decoder's
handling of malformed input."""

import pytest

import hook_modules

hooks = hook_modules.or_skip("_quorvel_testhooks_http")

R = "\ufffd"


def decode(charset, body):
    return hooks.decode_reply(f'application/json; charset="{charset}"', body)


@pytest.mark.parametrize("content_type, body, text", [
    (None, b"caf\xc3\xa9", "café"),
    ("application/json", b"caf\xe9", f"caf{R}"),
    ("text/plain;charset=latin1", b"caf\xe9", "café"),
    ("TEXT/PLAIN; CHARSET=LATIN1", b"caf\xe9", "café"),
    ("text/plain; format=flowed;  charset=latin1", b"caf\xe9", "café"),
    ('text/plain; charset="iso_8859-1:1987"', b"caf\xe9", "café"),
    ('text/plain; charset=" Latin1\t"', b"caf\xe9", "café"),
    ("text/plain; charset=latin1; charset=utf-8", b"caf\xe9", "café"),  # the first one
    ("text/plain; charset=latin1;", b"caf\xe9", "café"),
    ('text/plain; charset="latin1"  ', b"caf\xe9", "café"),
    # Malformed media types, unknown or empty labels and unreadable
    # headers all mean UTF-8.
    ("text/plain ;charset=latin1", b"caf\xe9", f"caf{R}"),
    ("text/plain; charset = latin1", b"caf\xe9", f"caf{R}"),
    ("text/plain; charset=latin1 x", b"caf\xe9", f"caf{R}"),
    ("text/plain;; charset=latin1", b"caf\xe9", f"caf{R}"),
    ("textplain; charset=latin1", b"caf\xe9", f"caf{R}"),
    ("/plain; charset=latin1", b"caf\xe9", f"caf{R}"),
    ('text/plain; charset=""', b"caf\xe9", f"caf{R}"),
    ('text/plain; charset="latin1', b"caf\xe9", f"caf{R}"),
    ("text/plain; charset=", b"caf\xe9", f"caf{R}"),
    ("text/plain; charset=latin-1", b"caf\xe9", f"caf{R}"),
    ("text/plain; charset=latin1\x01", b"caf\xe9", f"caf{R}"),
    ("text/plain; charset=l\u00e4tin1", b"caf\xe9", f"caf{R}"),
])
def test_charset_from_content_type(content_type, body, text):
    assert hooks.decode_reply(content_type, body) == text


@pytest.mark.parametrize("charset, body, text", [
    ("windows-1252", b"\xef\xbb\xbfcaf\xc3\xa9", "café"),
    ("utf-8", b"\xff\xfeA\x00\xe9\x00", "Aé"),
    ("shift_jis", b"\xfe\xff\x00A\x00\xe9", "Aé"),
    ("utf-16be", b"\xff\xfeA\x00", "A"),
    ("iso-2022-kr", b"\xef\xbb\xbfok", "ok"),  # the mark wins over "replacement" too
    ("utf-8", b"\xef\xbb\xbf\xef\xbb\xbfx", "\ufeffx"),  # one mark is removed
    ("utf-16le", b"\xff\xfe\xff\xfeA\x00", "\ufeffA"),
    ("utf-8", b"\xef\xbb", R),
    ("utf-16le", b"\xff", R),
])
def test_byte_order_mark(charset, body, text):
    assert decode(charset, body) == text


@pytest.mark.parametrize("charset, body, text", [
    # UTF-8: one U+FFFD per maximal malformed subpart
    ("utf-8", b"\xe0\x80", R + R),
    ("utf-8", b"\xed\xa0\x80", R * 3),
    ("utf-8", b"\xf0\x9f\x98", R),
    ("utf-8", b"\xf0\x9f\x98\x80\xf4\x90\x80\x80", "\U0001F600" + R * 4),
    ("utf-8", b"\xc0\xafa\x80", R + R + "a" + R),
    ("utf-8", b"\xe2\x82A", R + "A"),
    # single-byte encodings
    ("windows-1252", b"\x80\x81\x9f\x00", "\u20ac\x81\u0178\x00"),
    ("iso-8859-2", b"\xa1\xff", "\u0104\u02d9"),
    ("koi8-u", b"\xae\xc1", "\u045e\u0430"),
    ("windows-874", b"\xdb\xfc", R + R),
    ("iso-8859-8-i", b"\xe0\xbf", "\u05d0" + R),
    ("x-mac-cyrillic", b"\x80\xff", "\u0410\u20ac"),
    ("x-user-defined", b"a\x80\xff", "a\uf780\uf7ff"),
    # gb18030 and GBK
    ("gbk", b"\x80\x81\x40\xa1\xa1\xa3\xa0", "\u20ac\u4e02\u3000\u3000"),
    ("gb18030", b"\x81\x30\x81\x30\x84\x31\xa4\x39", "\x80\uffff"),
    ("gb18030", b"\x90\x30\x81\x30\xe3\x32\x9a\x35", "\U00010000\U0010ffff"),
    ("gb18030", b"\x81\x35\xf4\x37", "\ue7c7"),
    ("gb18030", b"\x84\x31\xa5\x30\xe3\x32\x9a\x36", R + R),
    ("gb18030", b"\x81\x30\x81\x41", R + "0\u4e04"),
    ("gb18030", b"\x81\x30\x41", R + "0A"),
    ("gb18030", b"\x81\x7f\x81\xff", R + "\x7f" + R),
    ("gb18030", b"\x81\x30\x81", R),
    ("gb18030", b"\xff", R),
    # Big5
    ("big5", b"\xa4\x40\x88\x62\x88\x64", "\u4e00\u00ca\u0304\u00ca\u030c"),
    ("big5", b"\x87\x45", "\U00027267"),
    ("big5", b"\x81\x40\xa4\x7f", R + "@" + R + "\x7f"),
    ("big5", b"\xa4", R),
    # EUC-JP
    ("euc-jp", b"\xa4\xa2\x8e\xb1\x8f\xb0\xa1", "\u3042\uff71\u4e02"),
    ("euc-jp", b"\xa4\x41\x8e\xe0", R + "A" + R),
    ("euc-jp", b"\x8f\xb0", R),
    # ISO-2022-JP
    ("iso-2022-jp", b"a\x1b$B\x30\x21\x1b(Bb", "a\u4e9cb"),
    ("iso-2022-jp", b"\x1b(J\x5c\x7e\x1b(I\x31\x1b(B", "\u00a5\u203e\uff71"),
    ("iso-2022-jp", b"\x1b(B\x1b(Ba", R + "a"),
    ("iso-2022-jp", b"\x1b$B\x30\x1b(Bx", R + "x"),
    ("iso-2022-jp", b"a\x1b(", "a" + R + "("),
    ("iso-2022-jp", b"a\x1b$Z", "a" + R + "$Z"),
    ("iso-2022-jp", b"\x0e\x80", R + R),
    ("iso-2022-jp", b"\x1b$B\x30", R),
    # Shift_JIS
    ("shift_jis", b"\x82\xa0\x80\xa1\xdf", "\u3042\x80\uff61\uff9f"),
    ("shift_jis", b"\xf0\x40\xf9\xfc", "\ue000\ue757"),
    ("shift_jis", b"\x81\x20\xa0", R + " " + R),
    # EUC-KR
    ("euc-kr", b"\xb0\xa1\x81\x41", "\uac00\uac02"),
    ("euc-kr", b"\xb0\x20\xff", R + " " + R),
    # UTF-16
    ("utf-16le", b"A\x00\x3d\xd8\x00\xde", "A\U0001F600"),
    ("utf-16le", b"\x3d\xd8A\x00\x00\xdcB", R + "A" + R + R),
    ("utf-16be", b"\x00A\xd8\x3d\xde\x00", "A\U0001F600"),
    ("utf-16be", b"\xd8\x3d", R),
    # replacement: any input at all is one U+FFFD
    ("iso-2022-kr", b"anything", R),
    ("hz-gb-2312", b"", ""),
])
def test_decoders(charset, body, text):
    assert decode(charset, body) == text


@pytest.mark.parametrize("label, body, text", [
    ("csisolatin9", b"\xa4", "\u20ac"),
    ("x-cp1250", b"\x8a", "\u0160"),
    ("unicode11utf8", b"\xc3\xa9", "\u00e9"),
    ("ucs-2", b"A\x00", "A"),
    ("unicodefffe", b"\x00A", "A"),
    ("x-sjis", b"\x82\xa0", "\u3042"),
    ("ks_c_5601-1987", b"\xb0\xa1", "\uac00"),
    ("X-GBK", b"\xa1\xa1", "\u3000"),
    ("cskoi8r", b"\xc1", "\u0430"),
    ("DOS-874", b"\xa1", "\u0e01"),
    ("ISO-IR-100", b"\xe9", "\u00e9"),
])
def test_labels(label, body, text):
    assert decode(label, body) == text
