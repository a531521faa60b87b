-- The login query compares emitent.operator_parola with the typed password:
--     select emitent,operator_parola from emitent where emitent= $1 and operator_parola= $2
-- Passwords are kept as bcrypt hashes, so that column cannot be plain text.
-- It is of type parola_operator instead: its value only names the operator
-- (nothing secret), and its "=" against text checks the typed password
-- against that operator's stored hash. qul never sees a password or a hash.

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

-- Runs as the owner to read the hash. The high cost makes the planner test the
-- cheap name condition first, so bcrypt runs only for the row of that name.
create function public.parola_operator_potrivita(p_operator public.parola_operator, p_parola text)
    returns boolean
    language plpgsql stable strict security definer
    cost 10000
    set search_path = pg_catalog, pg_temp
as $$
declare
    v_hash text;
begin
    select o.parola_hash into v_hash
      from kelvo.operatori o
     where o.emitent = p_operator::text;
    if v_hash is null then
        return false;
    end if;
    return kelvo_crypto.crypt(p_parola, v_hash) = v_hash;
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
