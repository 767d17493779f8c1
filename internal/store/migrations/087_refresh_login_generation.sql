-- A refresh token handed out by an account's sign-in keeps the account's
-- session generation of that sign-in (rotation carries it on); a password
-- change moves the generation and so ends the sign-in's tokens. NULL for
-- the tokens of a device's own enrolment.
ALTER TABLE refresh_tokens ADD COLUMN login_generation INTEGER;
