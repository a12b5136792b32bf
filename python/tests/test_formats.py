"""CSV and TSV files through read_training and read_test: the text files' doubles."""

import gzip

import numpy as np
import pytest

import mixfit
from conftest import EXAMPLES


def csv_of(path, header, separator=","):
    lines = (EXAMPLES / path).read_text().splitlines()
    return header + "\n" + "\n".join(separator.join(line.split()) for line in lines) + "\n"


@pytest.mark.parametrize("fmt, separator", [("csv", ","), ("tsv", "\t")])
def test_csv_and_tsv_read_as_the_text_files(tmp_path, fmt, separator):
    X = mixfit.read_training(str(EXAMPLES / "train.txt"))
    T, labels = mixfit.read_test(str(EXAMPLES / "test.txt"), 2)
    train = tmp_path / ("train." + fmt)
    test = tmp_path / ("test." + fmt)
    test.write_text(csv_of("test.txt", separator.join(["x", "y", "kind"]), separator))
    train.write_text(csv_of("train.txt", separator.join(["x", "y"]), separator))
    Xc = mixfit.read_training(str(train), format=fmt)
    Tc, labels_c = mixfit.read_test(str(test), 2, format=fmt, label_column="kind")
    assert Xc.tobytes() == X.tobytes()
    assert Tc.tobytes() == T.tobytes() and labels_c == labels
    Xh = mixfit.read_training(str(train), format=fmt, header=True, columns=["y"])
    assert Xh.tobytes() == np.ascontiguousarray(X[:, 1:]).tobytes()
    packed = tmp_path / ("train." + fmt + ".gz")
    packed.write_bytes(gzip.compress(train.read_bytes()))
    assert mixfit.read_training(str(packed), format=fmt).tobytes() == X.tobytes()


def test_format_errors(tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_text("a,b\n1,2\n3,NA\n4,5\n")
    with pytest.raises(ValueError, match=r'bad.csv:3: column 2 "b": "NA" is not a number'):
        mixfit.read_training(str(bad), format="csv")
    with pytest.raises(ValueError, match="format must be"):
        mixfit.read_training(str(bad), format="xls")
    with pytest.raises(ValueError, match="need format='csv'"):
        mixfit.read_training(str(bad), header=True)
