-- public holds only what the program names (emitent, o_import_kelvo and the
-- pieces they need); the permanent data lives in kelvo, out of qul's reach.

revoke all on schema public from public;
grant usage on schema public to qul, kelvo_owner;

create schema kelvo authorization kelvo_owner;
revoke all on schema kelvo from public;

-- bcrypt for the operators' passwords, in a schema of its own so that no
-- crypto function turns up on anybody's search path.
create schema kelvo_crypto;
revoke all on schema kelvo_crypto from public;
grant usage on schema kelvo_crypto to kelvo_owner;
create extension pgcrypto with schema kelvo_crypto;
