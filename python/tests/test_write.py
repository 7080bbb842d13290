"""picmeta.write: the fields of a dict written, read back by picmeta.read."""

import datetime
import shutil

import pytest

import picmeta


@pytest.fixture
def photo(samples_dir, tmp_path):
    path = tmp_path / "photo.jpg"
    shutil.copyfile(samples_dir / "exiftool" / "IPTC.jpg", path)
    return path


def test_write_reads_back(photo):
    assert picmeta.write(
        photo,
        {
            "Caption": "Hafen im Nebel",
            "Keywords": ["Hafen", "Nebel"],
            "DateCreated": datetime.date(2020, 5, 6),
            "Priority": 2,
            "City": None,
        },
    )
    fields = picmeta.read(photo)
    assert fields["Caption"] == "Hafen im Nebel"
    assert fields["Keywords"] == ["Hafen", "Nebel"]
    assert fields["DateCreated"] == datetime.date(2020, 5, 6)
    assert fields["Priority"] == 2
    assert "City" not in fields
    assert picmeta.read(photo, full=True)["sources"]["digest"] == "match"
    # The same values again change nothing.
    assert not picmeta.write(photo, {"Caption": "Hafen im Nebel", "DateCreated": "2020-05-06"})


def test_dry_run_writes_nothing(photo):
    before = photo.read_bytes()
    assert picmeta.write(photo, {"Caption": "other"}, dry_run=True)
    assert photo.read_bytes() == before


@pytest.mark.parametrize(
    "fields, error",
    [
        ({"Nope": "x"}, KeyError),
        ({"Priority": 12}, ValueError),
        ({"DateCreated": "06.05.2020"}, ValueError),
        ({"Keywords": [1]}, TypeError),
        ({"Caption": 5}, TypeError),
        ({"Caption": "bell\x07"}, ValueError),
    ],
)
def test_bad_values_are_refused(photo, fields, error):
    before = photo.read_bytes()
    with pytest.raises(error):
        picmeta.write(photo, fields)
    assert photo.read_bytes() == before


def test_file_errors_are_oserrors(tmp_path):
    with pytest.raises(FileNotFoundError):
        picmeta.write(tmp_path / "none.jpg", {"Caption": "x"})
    (tmp_path / "a.txt").write_bytes(b"no image")
    with pytest.raises(OSError, match="not an image"):
        picmeta.write(tmp_path / "a.txt", {"Caption": "x"})
    broken = b"\x89PNG\r\n\x1a\n" + bytes(32)
    (tmp_path / "a.png").write_bytes(broken)
    with pytest.raises(OSError):
        picmeta.write(tmp_path / "a.png", {"Caption": "x"})
    assert (tmp_path / "a.png").read_bytes() == broken


def test_write_many_in_order_with_errors_as_values(samples_dir, tmp_path):
    paths = []
    for i in range(6):
        p = tmp_path / f"{i}.jpg"
        shutil.copyfile(samples_dir / "exiftool" / "IPTC.jpg", p)
        paths.append(p)
    items = [(p, {"Caption": f"caption {i}"}) for i, p in enumerate(paths)]
    items.insert(3, (tmp_path / "none.jpg", {"Caption": "x"}))
    results = list(picmeta.write_many(items, threads=2))
    assert [p for p, _ in results] == [p for p, _ in items]
    assert isinstance(results[3][1], FileNotFoundError)
    assert [r for i, (_, r) in enumerate(results) if i != 3] == [True] * 6
    for i, p in enumerate(paths):
        assert picmeta.read(p)["Caption"] == f"caption {i}"


def test_iptc_properties_in_the_reading_form(photo):
    iptc = {
        "altTextAccessibility": {"x-default": "A lake at dawn", "de": "Ein See"},
        "personsShown": [{"name": {"x-default": "Ana"}}],
        "locationsShown": [{"city": "Paris", "countryCode": "FR"}],
        "maxAvailWidth": 4000,
    }
    assert picmeta.write(photo, iptc=iptc)
    got = picmeta.read(photo, full=True)["iptc"]
    for key, value in iptc.items():
        assert got[key] == value
    # The reading applied back changes nothing; None removes a property.
    assert not picmeta.write(photo, iptc=got)
    assert picmeta.write(photo, iptc={"maxAvailWidth": None})
    assert "maxAvailWidth" not in picmeta.read(photo, full=True)["iptc"]
    with pytest.raises(ValueError, match="locationsShown.*has no field 'town'"):
        picmeta.write(photo, iptc={"locationsShown": [{"town": "Paris"}]})
    with pytest.raises(ValueError, match="unknown property 'altText'"):
        picmeta.write(photo, iptc={"altText": "x"})
    results = list(picmeta.write_many([(photo, {}, {"headline": "Many"})], threads=1))
    assert results == [(photo, True)]
    assert picmeta.read(photo)["Headline"] == "Many"
