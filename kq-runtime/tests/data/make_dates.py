#!/usr/bin/env python3
"""Writes dates.csv, the calendar oracle of the date tests, from Python's datetime.

Serial day = date.toordinal() - 693594 (day 0 is 1899-12-30). Lines, by their first field:
  serial,<day>,<year>,<month>,<day of month>,<weekday 1=Sunday..7=Saturday>
  clock,<day>,<second of day>,<hour>,<minute>,<second>
  datevalue,<text>,<serial day or "reject">
  dateserial,<year>,<month>,<day>,<serial day or "reject">
Run: python3 make_dates.py > dates.csv
"""
import datetime
import random

EPOCH = 693594
rng = random.Random(20240229)


def serial(d):
    return d.toordinal() - EPOCH


def weekday(d):
    return d.isoweekday() % 7 + 1  # Sunday 1 .. Saturday 7


lines = []
fixed = [datetime.date(*t) for t in [
    (1, 1, 1), (1, 12, 31), (4, 2, 29), (100, 2, 28), (100, 3, 1), (400, 2, 29), (1582, 10, 15),
    (1600, 2, 29), (1899, 12, 29), (1899, 12, 30), (1899, 12, 31), (1900, 1, 1), (1900, 2, 28),
    (1900, 3, 1), (1970, 1, 1), (1999, 12, 31), (2000, 2, 29), (2023, 3, 15), (2024, 2, 29),
    (2100, 3, 1), (9999, 12, 31)]]
lo, hi = datetime.date(1, 1, 1).toordinal(), datetime.date(9999, 12, 31).toordinal()
sample = fixed + [datetime.date.fromordinal(rng.randint(lo, hi)) for _ in range(1500)]
for d in sample:
    lines.append(f"serial,{serial(d)},{d.year},{d.month},{d.day},{weekday(d)}")

for d in fixed + sample[:300]:
    s = rng.randrange(86400) if d not in fixed else 86399
    t = (datetime.datetime(d.year, d.month, d.day) + datetime.timedelta(seconds=s)).time()
    lines.append(f"clock,{serial(d)},{s},{t.hour},{t.minute},{t.second}")


def complete(y):
    return y + 2000 if y < 80 else y + 1900 if y < 100 else y


def date_or_none(y, m, d):
    try:
        return datetime.date(y, m, d)
    except ValueError:
        return None


texts = []
for _ in range(400):
    y = rng.choice([rng.randint(0, 99), rng.randint(100, 9999), rng.randint(1890, 2090)])
    m, d = rng.randint(0, 13), rng.randint(0, 32)
    sep = [rng.choice("-/.") for _ in range(2)]
    ys = str(y)
    if y < 100 and rng.random() < 0.5:
        ys = f"{y:02d}"
    ms, ds = (f"{m:02d}", f"{d:02d}") if rng.random() < 0.5 else (str(m), str(d))
    if rng.random() < 0.1:
        ms = "+" + ms
    text = f"{ms}{sep[0]}{ds}{sep[1]}{ys}"
    if rng.random() < 0.2:
        text = f" {ms} {sep[0]}\t{ds}{sep[1]} {ys}  "
    texts.append((text, date_or_none(complete(y), m, d) if 1 <= m <= 12 else None))
for text, date in [("12/31/99", (1999, 12, 31)), ("1-1-79", (2079, 1, 1)), ("1-1-80", (1980, 1, 1)),
                   ("2.29.2000", (2000, 2, 29)), ("2-29-00", (2000, 2, 29)), ("2-29-1900", None),
                   ("1-1-05", (2005, 1, 1)), ("1-1-100", (100, 1, 1)), ("1-1-0", (2000, 1, 1)),
                   ("2024-01-15", None), ("7-4", None), ("7-4-1976-1", None), ("", None), ("a-b-c", None),
                   ("1--2000", None), ("-1-1-2000", None), ("1-1-2000x", None), ("1.5-1-2000", None),
                   ("0x1-1-2000", None), ("99999999999999999999-1-1", None)]:
    texts.append((text, datetime.date(*date) if date else None))
for text, date in texts:
    lines.append(f"datevalue,{text},{serial(date) if date else 'reject'}")

for _ in range(300):
    y = rng.choice([rng.randint(0, 99), rng.randint(100, 9999)])
    m, d = rng.randint(0, 13), rng.randint(0, 32)
    yy = y + 1900 if y <= 99 else y
    date = date_or_none(yy, m, d) if 1 <= m <= 12 else None
    lines.append(f"dateserial,{y},{m},{d},{serial(date) if date else 'reject'}")

print("\n".join(lines))
