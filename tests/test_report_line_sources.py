"""How the report reads and counts log lines: the same lines as text mode
(universal newlines, strict decoding), whatever the block boundaries."""
import io

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from accesslog_report import sources

# Text with every kind of line end, runs of them, and non-ASCII characters.
texts = st.lists(st.sampled_from(["a", "é", "\r", "\n", "\r\n", " "]), max_size=60).map("".join)


def text_mode_lines(data, encoding="utf-8"):
    return io.TextIOWrapper(io.BytesIO(data), encoding=encoding, newline=None).readlines()


@settings(max_examples=300, deadline=None)
@given(text=texts, block=st.integers(min_value=1, max_value=9))
def test_count_lines_as_text_mode(tmp_path_factory, text, block):
    data = text.encode("utf-8")
    path = tmp_path_factory.mktemp("count") / "log"
    path.write_bytes(data)
    saved, sources.BLOCK = sources.BLOCK, block  # small blocks: line ends across boundaries
    try:
        assert sources.count_lines(str(path)) == len(text_mode_lines(data))
        cut = len(data) // 2  # may cut a character: count by bytes
        assert sources.count_lines(str(path), cut) == len(text_mode_lines(data[:cut], "latin-1"))
    finally:
        sources.BLOCK = saved


@settings(max_examples=300, deadline=None)
@given(text=texts)
def test_line_reader_gives_the_lines_of_text_mode(text):
    data = text.encode("utf-8")
    reader = sources.LineReader(io.BytesIO(data), "utf-8")
    assert list(reader) == text_mode_lines(data)
    assert reader.count == len(text_mode_lines(data))


@pytest.mark.parametrize("data, number", [
    (b"ok\n\xff\n", 2),
    (b"ok\r\nok\rbad \xc3\x28\n", 3),
    (b"\xe4\xb8\n", 1),
    (b"a\nb\nc\n\xe4\xb8", 4),
])
def test_first_undecodable_line(tmp_path, data, number):
    path = tmp_path / "log"
    path.write_bytes(data)
    assert sources.first_undecodable_line(str(path), "utf-8") == number
    reader = sources.LineReader(io.BytesIO(data), "utf-8")
    with pytest.raises(UnicodeDecodeError):
        list(reader)
    assert reader.count + 1 == number
