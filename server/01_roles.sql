-- Roles of the cash-document import and what they may do in beta.
--   kelvo_owner  owns the tables and the functions that write them; nobody logs in as it
--   qul          the account of the desktop program: log in, stage rows in a temp table,
--                check an operator, call o_import_kelvo; nothing else
--   kelvo_stat   owns the one function that reads the calling session's start time from
--                the activity view (other roles' rows there show no times); nobody logs in as it
-- Passwords are never set here: whoever installs the server sets them.

do $$
begin
    if not exists (select from pg_catalog.pg_roles where rolname = 'kelvo_owner') then
        create role kelvo_owner nologin;
    end if;
    if not exists (select from pg_catalog.pg_roles where rolname = 'qul') then
        create role qul login;
    end if;
    if not exists (select from pg_catalog.pg_roles where rolname = 'kelvo_stat') then
        create role kelvo_stat nologin;
    end if;
end
$$;

grant pg_read_all_stats to kelvo_stat;

-- Everyone may connect and create temp tables by default; only qul may here.
revoke all on database beta from public;
grant connect, temporary on database beta to qul;
