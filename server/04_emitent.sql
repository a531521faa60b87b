-- The issuers as the login query sees them: the name and a password column
-- whose "=" checks the stored hash (see parola_operator).

create view public.emitent as
    select o.emitent,
           o.emitent::public.parola_operator as operator_parola
      from kelvo.operatori o;
alter view public.emitent owner to kelvo_owner;
revoke all on public.emitent from public;
grant select on public.emitent to qul;

-- Adds an operator or gives an existing one a new password. Only for the
-- administrator (a superuser); nobody else may execute it.
create function kelvo.kelvo_add_operator(p_emitent text, p_parola text)
    returns void
    language plpgsql volatile
    set search_path = pg_catalog, pg_temp
as $$
begin
    if p_emitent is null or p_emitent = '' then
        raise exception 'Numele operatorului lipseste' using errcode = '22023';
    end if;
    if p_parola is null or p_parola = '' then
        raise exception 'Parola operatorului "%" lipseste', p_emitent
            using errcode = '22023';
    end if;
    insert into kelvo.operatori (emitent, parola_hash)
    values (p_emitent, kelvo.kelvo_parola_hash(p_parola))
    on conflict (emitent) do update set parola_hash = excluded.parola_hash;
end
$$;
alter function kelvo.kelvo_add_operator(text, text) owner to kelvo_owner;
revoke all on function kelvo.kelvo_add_operator(text, text) from public;

-- Removes an operator together with the documents imported for it.
create function kelvo.kelvo_delete_operator(p_emitent text)
    returns void
    language plpgsql volatile
    set search_path = pg_catalog, pg_temp
as $$
begin
    delete from kelvo.documente_casa d where d.emitent = p_emitent;
    delete from kelvo.operatori o where o.emitent = p_emitent;
end
$$;
alter function kelvo.kelvo_delete_operator(text) owner to kelvo_owner;
revoke all on function kelvo.kelvo_delete_operator(text) from public;
