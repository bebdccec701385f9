-- The station's results: one schema for SQLite and PostgreSQL (types both
-- take, natural keys rather than each one's own counters). Times are UTC
-- text, 2026-01-02T03:04:05.678Z: sorted as text, read by both.
CREATE TABLE runs (
    run      TEXT PRIMARY KEY,
    station  TEXT NOT NULL,
    operator TEXT,
    out      TEXT,
    started  TEXT NOT NULL,
    ended    TEXT,
    status   INTEGER
);

CREATE TABLE units (
    unit       TEXT PRIMARY KEY,
    type       TEXT,
    first_seen TEXT NOT NULL,
    last_seen  TEXT NOT NULL
);

-- One board in one fixture slot during one run.
CREATE TABLE boards (
    run        TEXT NOT NULL REFERENCES runs (run),
    slot       TEXT NOT NULL,
    station    TEXT NOT NULL,
    operator   TEXT,
    address    TEXT,
    type       TEXT,
    unit       TEXT REFERENCES units (unit),
    identity   TEXT,
    started    TEXT NOT NULL,
    ended      TEXT,
    status     TEXT,
    passed     BOOLEAN,
    first_pass BOOLEAN,
    PRIMARY KEY (run, slot)
);
CREATE INDEX boards_started ON boards (started);
CREATE INDEX boards_unit ON boards (unit);

-- One row per attempt of a key.
CREATE TABLE keys (
    run        TEXT NOT NULL,
    slot       TEXT NOT NULL,
    key        TEXT NOT NULL,
    attempt    INTEGER NOT NULL,
    verdict    TEXT NOT NULL,
    details    TEXT,
    started    TEXT,
    ended      TEXT,
    seconds    DOUBLE PRECISION,
    first_pass BOOLEAN NOT NULL,
    PRIMARY KEY (run, slot, key, attempt),
    FOREIGN KEY (run, slot) REFERENCES boards (run, slot)
);

CREATE TABLE parts (
    run     TEXT NOT NULL,
    slot    TEXT NOT NULL,
    key     TEXT NOT NULL,
    attempt INTEGER NOT NULL,
    part    TEXT NOT NULL,
    verdict TEXT NOT NULL,
    details TEXT,
    PRIMARY KEY (run, slot, key, attempt, part),
    FOREIGN KEY (run, slot, key, attempt) REFERENCES keys (run, slot, key, attempt)
);

-- A figure periphtest printed, with the limit it was judged against.
CREATE TABLE figures (
    run       TEXT NOT NULL,
    slot      TEXT NOT NULL,
    key       TEXT NOT NULL,
    attempt   INTEGER NOT NULL,
    part      TEXT NOT NULL,
    name      TEXT NOT NULL,
    value     DOUBLE PRECISION NOT NULL,
    limit_min DOUBLE PRECISION,
    limit_max DOUBLE PRECISION,
    PRIMARY KEY (run, slot, key, attempt, part, name),
    FOREIGN KEY (run, slot, key, attempt, part) REFERENCES parts (run, slot, key, attempt, part)
);
