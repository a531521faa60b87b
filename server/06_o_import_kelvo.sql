-- o_import_kelvo(emitent): takes the rows of the calling session's tempvekdoc
-- into kelvo.documente_casa for that issuer.
--
-- It is split in two on purpose. The part that reads tempvekdoc runs with the
-- caller's rights: the table belongs to the caller, and whatever the caller put
-- behind that name (a temp view, a temp function) then runs with the caller's
-- rights only. It hands plain values to kelvo_importa_randuri, which runs as
-- kelvo_owner, checks everything again and writes the permanent table.

-- One row of tempvekdoc, column for column.
create type public.kelvo_rand_document as (
    casa       integer,
    datadoc    date,
    tipdoc     varchar(15),
    nrdoc      varchar(40),
    explicatii varchar(10),
    valincas   float8,
    valplata   float8,
    proctva    float8,
    valtva     float8,
    comision   float8
);

-- Per-row notices stop after this many, so a bad file cannot flood the log.
create function public.kelvo_importa_randuri(p_emitent text, p_randuri public.kelvo_rand_document[])
    returns table (emitent text, importate integer, respinse integer, lot bigint)
    language plpgsql volatile security definer
    set search_path = pg_catalog, pg_temp
as $$
#variable_conflict error
declare
    c_max_mesaje constant integer := 100;
    v_lot bigint;
    v_importate integer;
    v_respinse integer := 0;
    v_r record;
begin
    if p_emitent is null then
        raise exception 'Numele emitentului lipseste' using errcode = '22004';
    end if;
    -- The key share lock keeps the issuer from vanishing while its rows go in.
    perform 1 from kelvo.operatori o where o.emitent = p_emitent for key share;
    if not found then
        raise exception 'Emitentul "%" nu exista', p_emitent
            using errcode = '42704',
                  hint = 'Emitentul trebuie sa fie cel cu care v-ati autentificat.';
    end if;

    raise notice 'Import documente casa pentru emitentul "%": % randuri in tempvekdoc',
        p_emitent, coalesce(cardinality(p_randuri), 0);

    for v_r in
        select r.nr, r.casa is null as fara_casa, r.datadoc is null as fara_data
          from unnest(p_randuri) with ordinality
               as r(casa, datadoc, tipdoc, nrdoc, explicatii, valincas, valplata,
                    proctva, valtva, comision, nr)
         where r.casa is null or r.datadoc is null
         order by r.nr
    loop
        v_respinse := v_respinse + 1;
        if v_respinse <= c_max_mesaje then
            raise notice 'Randul % respins: %', v_r.nr,
                case
                    when v_r.fara_casa and v_r.fara_data then 'lipsesc casa si datadoc'
                    when v_r.fara_casa then 'lipseste casa'
                    else 'lipseste datadoc'
                end;
        end if;
    end loop;
    if v_respinse > c_max_mesaje then
        raise notice 'Inca % randuri respinse din aceleasi motive', v_respinse - c_max_mesaje;
    end if;

    v_lot := nextval('kelvo.lot_import');
    insert into kelvo.documente_casa
           (emitent, lot, nr_rand, casa, datadoc, tipdoc, nrdoc, explicatii,
            valincas, valplata, proctva, valtva, comision)
    select p_emitent, v_lot, r.nr, r.casa, r.datadoc, r.tipdoc, r.nrdoc, r.explicatii,
           r.valincas, r.valplata, r.proctva, r.valtva, r.comision
      from unnest(p_randuri) with ordinality
           as r(casa, datadoc, tipdoc, nrdoc, explicatii, valincas, valplata,
                proctva, valtva, comision, nr)
     where r.casa is not null and r.datadoc is not null
     order by r.nr;
    get diagnostics v_importate = row_count;

    raise notice 'Import incheiat pentru emitentul "%": % randuri importate, % randuri respinse',
        p_emitent, v_importate, v_respinse;

    return query select p_emitent, v_importate, v_respinse, v_lot;
end
$$;
alter function public.kelvo_importa_randuri(text, public.kelvo_rand_document[]) owner to kelvo_owner;
revoke all on function public.kelvo_importa_randuri(text, public.kelvo_rand_document[]) from public;
grant execute on function public.kelvo_importa_randuri(text, public.kelvo_rand_document[]) to qul;

create function public.o_import_kelvo(p_emitent text)
    returns table (emitent text, importate integer, respinse integer, lot bigint)
    language plpgsql volatile
    set search_path = pg_catalog, pg_temp
as $$
declare
    v_tabela regclass;
    v_randuri public.kelvo_rand_document[];
begin
    v_tabela := to_regclass('pg_temp.tempvekdoc');
    if v_tabela is null then
        raise exception 'Tabela temporara tempvekdoc nu exista in aceasta sesiune'
            using errcode = '42P01',
                  hint = 'Incarcati intai fisierul, apoi importati.';
    end if;
    if (select c.relkind from pg_class c where c.oid = v_tabela) <> 'r' then
        raise exception 'tempvekdoc din aceasta sesiune nu este o tabela' using errcode = '42809';
    end if;
    -- A table filled only by inserts gives its rows back in insertion order.
    select coalesce(array_agg(row(t.casa, t.datadoc, t.tipdoc, t.nrdoc, t.explicatii,
                                  t.valincas, t.valplata, t.proctva, t.valtva, t.comision
                              )::public.kelvo_rand_document order by t.ctid),
                    '{}')
      into v_randuri
      from pg_temp.tempvekdoc t;
    return query select * from public.kelvo_importa_randuri(p_emitent, v_randuri);
end
$$;
alter function public.o_import_kelvo(text) owner to kelvo_owner;
revoke all on function public.o_import_kelvo(text) from public;
grant execute on function public.o_import_kelvo(text) to qul;
