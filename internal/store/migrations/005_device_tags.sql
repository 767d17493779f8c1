-- Tags claimed at enrolment, a JSON list.
ALTER TABLE devices ADD COLUMN tags TEXT NOT NULL DEFAULT '[]';
