-- The login query compares emitent.operator_parola with the typed password:
--     select emitent,operator_parola from emitent where emitent= $1 and operator_parola= $2
-- Passwords are kept as bcrypt hashes, so that column cannot be plain text.
-- It is of type parola_operator instead: its value only names the operator
-- (nothing secret), and its "=" against text checks the typed password
-- against that operator's stored hash. qul never sees a password or a hash.
-- A match also records that this server session is that issuer's: o_import_kelvo
-- imports only for the issuer recorded for the calling session.

create type public.parola_operator;

-- Same storage and text form as text; LANGUAGE internal needs a superuser.
create function public.parola_operator_in(cstring) returns public.parola_operator
    language internal immutable strict parallel safe as 'textin';
create function public.parola_operator_out(public.parola_operator) returns cstring
    language internal immutable strict parallel safe as 'textout';
create function public.parola_operator_recv(internal) returns public.parola_operator
    language internal immutable strict parallel safe as 'textrecv';
create function public.parola_operator_send(public.parola_operator) returns bytea
    language internal immutable strict parallel safe as 'textsend';

create type public.parola_operator (
    input = public.parola_operator_in,
    output = public.parola_operator_out,
    receive = public.parola_operator_recv,
    send = public.parola_operator_send,
    like = text
);

-- Explicit only: an implicit cast would let text's own "=" compete with ours.
create cast (text as public.parola_operator) without function;
create cast (public.parola_operator as text) without function;

create table kelvo.operatori (
    emitent text primary key,
    parola_hash text not null
);
alter table kelvo.operatori owner to kelvo_owner;

-- bcrypt reads only the first 72 bytes of its input, so it hashes the hex SHA-256
-- of the password (64 bytes) instead: every byte of a longer password counts.
-- Such hashes carry the prefix below; a hash without it is bcrypt over the
-- password itself, as operators were stored before, and still checks.
-- What bcrypt hashes for such a password; the hashing and the checking below must agree on it.
create function kelvo.kelvo_parola_sha256(p_parola text)
    returns text
    language sql immutable strict
    set search_path = pg_catalog, pg_temp
as $$
    select encode(sha256(convert_to(p_parola, 'UTF8')), 'hex')
$$;
alter function kelvo.kelvo_parola_sha256(text) owner to kelvo_owner;
revoke all on function kelvo.kelvo_parola_sha256(text) from public;

create function kelvo.kelvo_parola_hash(p_parola text)
    returns text
    language sql volatile strict
    set search_path = pg_catalog, pg_temp
as $$
    select 'sha256:' || kelvo_crypto.crypt(kelvo.kelvo_parola_sha256(p_parola), kelvo_crypto.gen_salt('bf', 8))
$$;
alter function kelvo.kelvo_parola_hash(text) owner to kelvo_owner;
revoke all on function kelvo.kelvo_parola_hash(text) from public;

create function kelvo.kelvo_parola_verifica(p_parola text, p_hash text)
    returns boolean
    language sql stable strict
    set search_path = pg_catalog, pg_temp
as $$
    select case
               when starts_with(p_hash, 'sha256:') then
                   kelvo_crypto.crypt(kelvo.kelvo_parola_sha256(p_parola), substr(p_hash, length('sha256:') + 1))
                       = substr(p_hash, length('sha256:') + 1)
               else kelvo_crypto.crypt(p_parola, p_hash) = p_hash
           end
$$;
alter function kelvo.kelvo_parola_verifica(text, text) owner to kelvo_owner;
revoke all on function kelvo.kelvo_parola_verifica(text, text) from public;

-- Which issuer logged in on which server session. A backend's pid alone is
-- reused once it ends, so the session is the pid with the backend's start time.
create table kelvo.sesiuni_emitent (
    pid     integer primary key,
    pornita timestamptz not null,
    emitent text not null references kelvo.operatori (emitent) on update cascade on delete cascade
);
alter table kelvo.sesiuni_emitent owner to kelvo_owner;

-- Start time of the calling session. Only a role with pg_read_all_stats sees it
-- in pg_stat_activity for a session of another role (qul's, seen as kelvo_owner).
create function kelvo.kelvo_sesiune_pornita()
    returns timestamptz
    language sql stable security definer
    set search_path = pg_catalog, pg_temp
as $$
    select a.backend_start from pg_stat_activity a where a.pid = pg_backend_pid()
$$;
alter function kelvo.kelvo_sesiune_pornita() owner to kelvo_stat;
revoke all on function kelvo.kelvo_sesiune_pornita() from public;
grant execute on function kelvo.kelvo_sesiune_pornita() to kelvo_owner;

-- Runs as the owner to read the hash and record the login. The high cost makes
-- the planner test the cheap name condition first, so bcrypt runs only for the
-- row of that name. Volatile: a match writes.
create function public.parola_operator_potrivita(p_operator public.parola_operator, p_parola text)
    returns boolean
    language plpgsql volatile strict security definer
    cost 10000
    set search_path = pg_catalog, pg_temp
as $$
declare
    v_emitent constant text := p_operator::text;
    v_hash text;
begin
    select o.parola_hash into v_hash
      from kelvo.operatori o
     where o.emitent = v_emitent;
    if v_hash is null or not kelvo.kelvo_parola_verifica(p_parola, v_hash) then
        return false;
    end if;

    -- An earlier hash checks a password shorter than 72 bytes exactly: store
    -- that one in the new form. A longer one may differ after byte 72, so it
    -- cannot be taken for the operator's own.
    if not starts_with(v_hash, 'sha256:') and octet_length(p_parola) < 72 then
        update kelvo.operatori o
           set parola_hash = kelvo.kelvo_parola_hash(p_parola)
         where o.emitent = v_emitent;
    end if;

    -- Sessions that have ended leave their rows behind; their pids may come back.
    -- Rows another login is clearing right now are left to it: waiting for its
    -- transaction would let one open transaction hold up every login.
    delete from kelvo.sesiuni_emitent s
     where s.pid in (select x.pid
                       from kelvo.sesiuni_emitent x
                      where not exists (select from pg_stat_activity a where a.pid = x.pid)
                        for update skip locked);
    insert into kelvo.sesiuni_emitent (pid, pornita, emitent)
    values (pg_backend_pid(), kelvo.kelvo_sesiune_pornita(), v_emitent)
    on conflict (pid) do update set pornita = excluded.pornita, emitent = excluded.emitent;
    return true;
end
$$;
alter function public.parola_operator_potrivita(public.parola_operator, text) owner to kelvo_owner;
revoke all on function public.parola_operator_potrivita(public.parola_operator, text) from public;
grant execute on function public.parola_operator_potrivita(public.parola_operator, text) to qul;

create operator public.= (
    leftarg = public.parola_operator,
    rightarg = text,
    function = public.parola_operator_potrivita
);

-- The issuer that logged in on the calling session, or null.
create function kelvo.kelvo_emitent_sesiune()
    returns text
    language sql stable
    set search_path = pg_catalog, pg_temp
as $$
    select s.emitent
      from kelvo.sesiuni_emitent s
     where s.pid = pg_backend_pid()
       and s.pornita = kelvo.kelvo_sesiune_pornita()
$$;
alter function kelvo.kelvo_emitent_sesiune() owner to kelvo_owner;
revoke all on function kelvo.kelvo_emitent_sesiune() from public;
